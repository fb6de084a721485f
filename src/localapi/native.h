#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kiln/core/error.h"
#include "kiln/core/result.h"
#include "kiln/core/timefmt.h"
#include "kiln/db/collection.h"
#include "kiln/db/record.h"
#include "kiln/db/record_form.h"
#include "kiln/db/value.h"
#include "kiln/http/event.h"
#include "localapi/app_storage.h"
#include "localapi/mirror.h"
#include "localapi/ports.h"
#include "localauth/claims.h"
#include "localauth/verifier.h"

namespace slot::store {
class Store;
}
namespace slot::upstream {
class Client;
}

namespace slot::localapi {

// Refusal messages of the native API.
inline constexpr std::string_view kNativeTooLarge = "Request body is too large.";
inline constexpr std::string_view kNativeAuthRequired = "Authentication required.";
inline constexpr std::string_view kNativeAuthUnavailable = "Authentication service temporarily unavailable.";
inline constexpr std::string_view kNativeNotFound = "The requested resource wasn't found.";
inline constexpr std::string_view kNativeNotImplemented = "Not implemented.";
inline constexpr std::string_view kNativeMethodNotAllowed = "Method not allowed.";
inline constexpr std::string_view kNativeNoNamespace = "Current app has no local collection namespace.";
inline constexpr std::string_view kNativeSharedSchema =
    "Shared collection schema requires a controlled server migration.";
inline constexpr std::string_view kNativeCollectionNotFound = "The requested collection wasn't found.";
inline constexpr std::string_view kNativeFileNotFound = "The requested file wasn't found.";

// The member of a native error's `data` that carries the underlying error's text.
enum class NativeDetail { kSchema, kRecord, kFilter, kUpstream };

// Writes the native error body {"code": status, "message": ..., "data": {}} with that status;
// with a detail, `data` holds exactly that member with the text.
kiln::Error klError(kiln::http::RequestEvent& e, int status, std::string_view message);
kiln::Error klError(kiln::http::RequestEvent& e, int status, std::string_view message, NativeDetail detail,
                    std::string_view text);

// The native list body: {"page", "perPage", "totalItems", "totalPages", "items"}.
boost::json::object nativeListBody(std::int64_t page, std::int64_t perPage, std::int64_t totalItems,
                                   std::int64_t totalPages, boost::json::array items);

// The page and page size a native record list asks for: `page` below 1 or unreadable is 1;
// `perPage` (or `per_page` when `perPage` reads as 0) below 1 is 30, above 500 is 500.
struct NativePaging {
  std::int64_t page = 1;
  std::int64_t perPage = 30;
};
NativePaging nativePaging(const kiln::http::Request& req);

// Whether an `include_deleted` value asks for archived and deleted mirrored records too.
bool nativeIncludeDeleted(std::string_view value);

// Keeps only the item's top-level members named in the comma list `fields` (all when blank).
void selectRecordFields(boost::json::object& item, std::string_view fields);

// Whether the user may read a mirrored record, under its table's own module.
bool nativeCanRead(RequestReadAuthorizer& authz, std::string_view table, const RecordMap& record);

// The texts a field's value names (relation ids, file names): a list of texts as it is; any other
// list as the printed form of each element, empty ones dropped; any other value as its printed
// form alone, or nothing when that is empty or "<nil>".
std::vector<std::string> nativeRelationValues(const kiln::db::Value& value);

// What the native API is built from; every pointer outlives it.
struct NativeDeps {
  const store::Store* store = nullptr;
  localauth::TokenVerifier* verifier = nullptr;
  ReplicationStatus* replica = nullptr;
  const AppStorage* storage = nullptr;
  // The mirror the read authorizer reads, and its clock.
  const MirrorReader* mirror = nullptr;
  const kiln::Clock* clock = &kiln::SystemClock();
  // The request body limit in bytes.
  std::int64_t maxBody = 0;
  // Writes of mirrored records go upstream with the user's stored upstream token.
  upstream::Client* client = nullptr;
  SessionStore* sessions = nullptr;
};

// The framework-native collections API for apps: every request under "/api/collections" that the
// route gate hands over is answered here, never by the framework's own handlers. Apps see their
// local collection namespace (shared tables as their read grants allow) and the active mirrored
// collections, and change only the base collections of their own namespace.
class NativeAPI {
 public:
  explicit NativeAPI(NativeDeps deps);

  kiln::Error NativeCollections(kiln::http::RequestEvent& e) const;
  // Record files under "/api/files/{collection}/{recordId}/{fileName}", for callers that may read
  // the record, served from the storage as they were uploaded.
  kiln::Error NativeFiles(kiln::http::RequestEvent& e) const;

  // The body of a create or update, read up to the body limit. Nullopt once the body could not be
  // read or was too long: the 413 is then written (`replied` holds the write's result) and the
  // operation must end.
  std::optional<std::string> readNativeBody(kiln::http::RequestEvent& e, kiln::Error& replied) const;

  // The request's own read authorizer for the caller, shared by every record check of one request
  // that is not a list's candidate check; nullopt without a mirror.
  std::optional<RequestReadAuthorizer> requestAuthorizer(const localauth::Claims& claims) const;
  // Whether a related record (an expanded one, or the target of a relation being written) may be
  // shown to the caller. A record of a collection that is not mirrored passes when the collection
  // lies in the caller's local namespace and the shared read rules admit the record; a record of
  // an active mirrored collection when the caller may read it and it is neither archived nor
  // deleted, whatever the request asked about deleted records. Everything else is refused.
  // `authz` is the request's authorizer (requestAuthorizer); null refuses every mirrored record.
  bool expandAllowed(const kiln::db::Record& related, const localauth::Claims& claims,
                     RequestReadAuthorizer* authz) const;
  // Drops from the record's expansions, at every depth, each related record that expandAllowed
  // refuses: a refused single relation loses its entry, a list keeps the records admitted (maybe
  // none). Admitted records are scrubbed in turn.
  void scrubExpands(kiln::db::Record& record, const localauth::Claims& claims, RequestReadAuthorizer* authz) const;
  // Before the scrub of these records' expansions: reads the expanded records of mirrored tables
  // and their places into the authorizer together, so the checks cost a few reads per table
  // rather than one per related record. Changes no answer.
  void prefetchExpanded(std::span<const kiln::db::Record> records, RequestReadAuthorizer& authz) const;

 private:
  // The caller's claims, or nullopt once the refusal (503 or 401) was written; `replied` holds
  // the write's result.
  std::optional<localauth::Claims> nativeCaller(kiln::http::RequestEvent& e, kiln::Error& replied) const;
  kiln::Error nativeCollectionsRoot(kiln::http::RequestEvent& e, const localauth::Claims& claims) const;
  kiln::Error nativeCollectionDefinition(kiln::http::RequestEvent& e, std::string_view nameOrId,
                                         const localauth::Claims& claims) const;
  // Records of one collection: the list and creation without an id, one record with it.
  kiln::Error nativeRecords(kiln::http::RequestEvent& e, std::string_view collection,
                            std::optional<std::string_view> recordID, const localauth::Claims& claims) const;
  kiln::Error nativeRecordRead(kiln::http::RequestEvent& e, const kiln::db::CollectionPtr& c, bool isMirrored,
                               std::string_view id, const localauth::Claims& claims) const;
  kiln::Error nativeRecordList(kiln::http::RequestEvent& e, const kiln::db::CollectionPtr& c, bool isMirrored,
                               std::string_view prefix, const localauth::Claims& claims) const;
  // The submitted data of a local create or update: field names to values with every modifier
  // resolved against the record, and the uploaded files those values name.
  struct SubmittedData {
    boost::json::object data;
    std::vector<kiln::db::NewFile> files;
  };
  kiln::Result<SubmittedData> nativeRecordData(kiln::http::RequestEvent& e, const kiln::db::Record& record) const;
  // The first refused relation member, in byte order of the member names; the error's text is the
  // refusal's message. Runs on `db`, the write transaction.
  kiln::Error validateSubmittedRelations(const kiln::db::Db& db, const kiln::db::Collection& c,
                                         const boost::json::object& data, const localauth::Claims& claims,
                                         RequestReadAuthorizer* authz) const;
  // Record writes. A create has an empty id.
  kiln::Error saveLocalRecord(kiln::http::RequestEvent& e, const kiln::db::CollectionPtr& c, std::string_view id,
                              const localauth::Claims& claims) const;
  kiln::Error deleteLocalRecord(kiln::http::RequestEvent& e, const kiln::db::CollectionPtr& c, std::string_view id,
                                const localauth::Claims& claims) const;
  kiln::Error proxyNativeMutation(kiln::http::RequestEvent& e, const kiln::db::Collection& c, std::string_view id,
                                  const localauth::Claims& claims) const;
  // The relation fields of a definition may point only at collections of the caller's namespace
  // or at active mirrored ones. The error's text is the refusal's message.
  kiln::Error validateLocalRelations(const kiln::db::Collection& c, const localauth::Claims& claims) const;

  kiln::Error list(kiln::http::RequestEvent& e, std::string_view prefix, const localauth::Claims& claims) const;
  kiln::Error create(kiln::http::RequestEvent& e, std::string_view prefix, const localauth::Claims& claims) const;
  kiln::Error update(kiln::http::RequestEvent& e, const kiln::db::Collection& stored, std::string_view prefix,
                     const localauth::Claims& claims) const;
  // Whether a collection of that (canonical) name is mirrored, and whether its synced collection
  // is active.
  struct Mirrored {
    bool mirrored = false;
    bool active = false;
  };
  Mirrored mirrored(std::string_view name) const;

  const NativeDeps d_;
};

}  // namespace slot::localapi
