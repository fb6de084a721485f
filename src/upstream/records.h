#pragma once

// The JSON records exchanged with the upstream terminal API. Field order is the order of the keys
// the slot writes; keys of maps are written sorted. Reading is lenient (kiln::json::Mode::kLenient,
// the default of kiln::json::Decode): undeclared keys are ignored, missing keys and nulls leave
// zero values, integer fields take only integral numbers, and a value of the wrong type fails the
// whole decode.
//
// Lists and maps are plain containers: a missing key, null and an empty list all decode to an empty
// container and an empty container is written as [] or {}. The one place where a missing list must
// be told from an empty one, SpaRechargeApps::Items, is an optional.
//
// Generic objects (Page::Records, LoginResult::User) are Boost.JSON objects; integers in them keep
// their exact 64-bit value instead of passing through a double.

#include <boost/json/object.hpp>
#include <boost/json/storage_ptr.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiln/core/error.h"
#include "kiln/core/timefmt.h"
#include "kiln/json/json.h"
#include "kiln/json/time.h"

namespace slot::upstream {
class PageRecords;
}  // namespace slot::upstream

template <>
struct kiln::json::Codec<slot::upstream::PageRecords> {
  static constexpr std::string_view kName = "array";
  static kiln::Error Read(kiln::json::Reader& r, slot::upstream::PageRecords& v);
  static void Write(kiln::json::Writer& w, const slot::upstream::PageRecords& v);
  static bool IsEmpty(const slot::upstream::PageRecords& v);
};

namespace slot::upstream {

// A table namespace's registration of one shared table.
struct StoragePolicy {
  std::string Collection;
  std::string OwnerApp;
  std::string Scope;  // "hotel", "user" or "hotel_user"
  std::string HotelField;
  std::string UserField;
  std::vector<std::string> Readers;
  std::vector<std::string> Writers;
  std::string SchemaVersion;

  static constexpr auto JsonFields() {
    namespace j = kiln::json;
    return j::Fields(j::Field("collection", &StoragePolicy::Collection),
                     j::Field("owner_app", &StoragePolicy::OwnerApp),
                     j::Field("scope_type", &StoragePolicy::Scope),
                     j::Field("hotel_field", &StoragePolicy::HotelField, j::kOmitEmpty),
                     j::Field("user_field", &StoragePolicy::UserField, j::kOmitEmpty),
                     j::Field("reader_apps", &StoragePolicy::Readers),
                     j::Field("writer_apps", &StoragePolicy::Writers),
                     j::Field("schema_version", &StoragePolicy::SchemaVersion));
  }
};

// A table namespace shared by several apps.
struct StorageNamespace {
  std::string ID;
  std::string Prefix;
  std::vector<std::string> Members;  // app codes
  std::vector<StoragePolicy> Policies;

  static constexpr auto JsonFields() {
    namespace j = kiln::json;
    return j::Fields(j::Field("id", &StorageNamespace::ID),
                     j::Field("prefix", &StorageNamespace::Prefix),
                     j::Field("members", &StorageNamespace::Members),
                     j::Field("policies", &StorageNamespace::Policies));
  }
};

// An app served through this terminal.
struct ConsumerApp {
  std::string StorageNamespace;  // id of the shared namespace the app belongs to
  std::string AppID;
  std::string AppCode;
  std::string AppName;
  std::string LocalPrefix;
  bool Primary = false;

  static constexpr auto JsonFields() {
    namespace j = kiln::json;
    return j::Fields(j::Field("storage_namespace", &ConsumerApp::StorageNamespace, j::kOmitEmpty),
                     j::Field("app_id", &ConsumerApp::AppID),
                     j::Field("app_code", &ConsumerApp::AppCode),
                     j::Field("app_name", &ConsumerApp::AppName, j::kOmitEmpty),
                     j::Field("local_prefix", &ConsumerApp::LocalPrefix, j::kOmitEmpty),
                     j::Field("primary", &ConsumerApp::Primary));
  }
};

// One table assigned to this terminal. The runtime-catalog checkpoint keeps lists of these in the
// same form.
struct Table {
  std::string Collection;
  std::string CollectionID;
  std::int64_t Sort = 0;
  std::int64_t LatestVersion = 0;
  std::string SchemaVersion;  // a text here, a number in CollectionSchema
  std::string SchemaSHA256;
  std::string MutationPolicySHA256;

  static constexpr auto JsonFields() {
    namespace j = kiln::json;
    return j::Fields(
        j::Field("collection", &Table::Collection), j::Field("collection_id", &Table::CollectionID),
        j::Field("sort", &Table::Sort), j::Field("latest_version", &Table::LatestVersion),
        j::Field("schema_version", &Table::SchemaVersion),
        j::Field("schema_sha256", &Table::SchemaSHA256),
        j::Field("mutation_policy_sha256", &Table::MutationPolicySHA256));
  }
};

// The terminal manifest. The last applied one is stored in this same form.
struct Manifest {
  std::vector<StorageNamespace> StorageNamespaces;
  std::string ProtocolVersion;
  std::string TokenIssuer;
  std::string SourceInstance;
  std::int64_t SourceGeneration = 0;
  std::string TerminalID;
  std::string TerminalCode;
  std::string AppCode;
  std::vector<ConsumerApp> ConsumerApps;
  std::int64_t ManifestVersion = 0;
  std::int64_t PollMinutes = 0;
  std::vector<Table> Tables;

  // Whether `appCode` (trimmed) names the terminal's own app or one of its consumer apps, without
  // regard to letter case (ASCII letters; app codes are ASCII identifiers).
  bool SupportsApp(std::string_view appCode) const;

  // Checks the shared namespaces and the local table prefixes of the consumer apps. The error's
  // text is one of the fixed messages below, nothing added.
  kiln::Error ValidateStorage() const;

  static constexpr auto JsonFields() {
    namespace j = kiln::json;
    return j::Fields(j::Field("storage_namespaces", &Manifest::StorageNamespaces, j::kOmitEmpty),
                     j::Field("protocol_version", &Manifest::ProtocolVersion),
                     j::Field("token_issuer", &Manifest::TokenIssuer),
                     j::Field("source_instance_id", &Manifest::SourceInstance),
                     j::Field("source_generation", &Manifest::SourceGeneration),
                     j::Field("terminal_id", &Manifest::TerminalID),
                     j::Field("terminal_code", &Manifest::TerminalCode),
                     j::Field("app_code", &Manifest::AppCode),
                     j::Field("consumer_apps", &Manifest::ConsumerApps),
                     j::Field("manifest_version", &Manifest::ManifestVersion),
                     j::Field("poll_minutes", &Manifest::PollMinutes),
                     j::Field("tables", &Manifest::Tables));
  }
};

// Reply of the versions call.
struct Versions {
  std::int64_t ManifestVersion = 0;
  std::map<std::string, std::int64_t> Tables;

  static constexpr auto JsonFields() {
    namespace j = kiln::json;
    return j::Fields(j::Field("manifest_version", &Versions::ManifestVersion),
                     j::Field("tables", &Versions::Tables));
  }
};

// The authoritative schema of one table. Definition and MutationPolicy keep the bytes exactly as
// received, since their digests are checked over those bytes.
struct CollectionSchema {
  std::string ContractVersion;
  std::string Collection;
  std::string CollectionID;
  std::int64_t SchemaVersion = 0;
  std::string SchemaSHA256;
  std::string MutationPolicySHA256;
  kiln::json::RawJson Definition;
  kiln::json::RawJson MutationPolicy;
  std::vector<std::string> Dependencies;

  static constexpr auto JsonFields() {
    namespace j = kiln::json;
    return j::Fields(j::Field("schema_contract_version", &CollectionSchema::ContractVersion),
                     j::Field("collection", &CollectionSchema::Collection),
                     j::Field("collection_id", &CollectionSchema::CollectionID),
                     j::Field("schema_version", &CollectionSchema::SchemaVersion),
                     j::Field("schema_sha256", &CollectionSchema::SchemaSHA256),
                     j::Field("mutation_policy_sha256", &CollectionSchema::MutationPolicySHA256),
                     j::Field("kiln_collection", &CollectionSchema::Definition),
                     j::Field("mutation_policy", &CollectionSchema::MutationPolicy),
                     j::Field("relation_dependencies", &CollectionSchema::Dependencies));
  }
};

// Reply of the schema call.
struct SchemaResponse {
  std::string ContractVersion;
  std::vector<CollectionSchema> Collections;

  static constexpr auto JsonFields() {
    namespace j = kiln::json;
    return j::Fields(j::Field("schema_contract_version", &SchemaResponse::ContractVersion),
                     j::Field("collections", &SchemaResponse::Collections));
  }
};

// The write policy of one field.
struct FieldMutationPolicy {
  std::string Mode;
  std::string Handler;
  std::string BusinessAPI;

  static constexpr auto JsonFields() {
    namespace j = kiln::json;
    return j::Fields(j::Field("mode", &FieldMutationPolicy::Mode),
                     j::Field("handler", &FieldMutationPolicy::Handler, j::kOmitEmpty),
                     j::Field("business_api", &FieldMutationPolicy::BusinessAPI, j::kOmitEmpty));
  }
};

// The write policy of one table, carried as raw JSON in CollectionSchema.
struct MutationPolicy {
  std::string CreateMode;
  std::string CreateHandler;
  std::string CreateAPI;
  std::string UpdateMode;
  std::string UpdateHandler;
  std::string UpdateAPI;
  std::string DeleteMode;
  std::map<std::string, FieldMutationPolicy> Fields;

  static constexpr auto JsonFields() {
    namespace j = kiln::json;
    return j::Fields(j::Field("create_mode", &MutationPolicy::CreateMode),
                     j::Field("create_handler", &MutationPolicy::CreateHandler, j::kOmitEmpty),
                     j::Field("create_api", &MutationPolicy::CreateAPI, j::kOmitEmpty),
                     j::Field("update_mode", &MutationPolicy::UpdateMode),
                     j::Field("update_handler", &MutationPolicy::UpdateHandler, j::kOmitEmpty),
                     j::Field("update_api", &MutationPolicy::UpdateAPI, j::kOmitEmpty),
                     j::Field("delete_mode", &MutationPolicy::DeleteMode),
                     j::Field("fields", &MutationPolicy::Fields));
  }
};

// The records of one page. They are built in a memory resource of the page's own, in blocks of about
// a megabyte: decoding a page allocates per block rather than per value, and the page gives its
// memory back as those few blocks, on whichever thread drops it. A page is decoded on one thread
// and then used on one thread at a time (the resource is not shared between threads at once); a
// copy of a record, or a value added to one, comes from the same resource and lives as long as any
// record of the page does.
class PageRecords {
 public:
  using value_type = boost::json::object;
  using const_iterator = std::vector<boost::json::object>::const_iterator;

  PageRecords() = default;

  // Decodes the next JSON array of `r` (null gives no records) into a fresh resource.
  kiln::Error Read(kiln::json::Reader& r);

  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  const boost::json::object* data() const { return items_.data(); }
  const boost::json::object& operator[](std::size_t i) const { return items_[i]; }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }

 private:
  boost::json::storage_ptr storage_;
  std::vector<boost::json::object> items_;
};

// One page of table records.
struct Page {
  std::string Table;
  std::int64_t FromVersion = 0;
  std::int64_t ToVersion = 0;
  std::int64_t Count = 0;
  bool HasMore = false;
  std::string NextCursor;
  PageRecords Records;  // each with id, sync_version and the table's fields

  static constexpr auto JsonFields() {
    namespace j = kiln::json;
    return j::Fields(j::Field("table", &Page::Table), j::Field("from_version", &Page::FromVersion),
                     j::Field("to_version", &Page::ToVersion), j::Field("count", &Page::Count),
                     j::Field("has_more", &Page::HasMore),
                     j::Field("next_cursor", &Page::NextCursor),
                     j::Field("records", &Page::Records));
  }
};

// One change event of the event stream.
struct Event {
  std::string EventID;  // the greeting on connection has an id beginning with "connected-"
  std::int64_t ManifestVersion = 0;
  std::map<std::string, std::int64_t> ChangedTables;

  static constexpr auto JsonFields() {
    namespace j = kiln::json;
    return j::Fields(j::Field("event_id", &Event::EventID),
                     j::Field("manifest_version", &Event::ManifestVersion),
                     j::Field("changed_tables", &Event::ChangedTables));
  }
};

// The data of the password-login, refresh and identity app-session replies.
struct LoginResult {
  std::string AccessToken;
  std::string UpstreamToken;
  std::int64_t ExpiresIn = 0;
  std::string JTI;
  std::string AppCode;
  boost::json::object User;  // relayed unchanged

  static constexpr auto JsonFields() {
    namespace j = kiln::json;
    return j::Fields(
        j::Field("access_token", &LoginResult::AccessToken),
        j::Field("upstream_token", &LoginResult::UpstreamToken),
        j::Field("expires_in", &LoginResult::ExpiresIn), j::Field("jti", &LoginResult::JTI),
        j::Field("app_code", &LoginResult::AppCode), j::Field("user", &LoginResult::User));
  }
};

// Progress estimate of an unfinished snapshot.
struct BatchProgress {
  double Percent = 0;
  std::int64_t Version = 0;

  static constexpr auto JsonFields() {
    namespace j = kiln::json;
    return j::Fields(j::Field("percent", &BatchProgress::Percent),
                     j::Field("version", &BatchProgress::Version));
  }
};

// One table of the status report.
struct ReportedTable {
  std::optional<upstream::BatchProgress> BatchProgress;
  std::int64_t Applied = 0;
  std::int64_t Target = 0;
  std::string Status;
  std::string LastError;
  std::string LastSyncAt;

  static constexpr auto JsonFields() {
    namespace j = kiln::json;
    return j::Fields(j::Field("batch_progress", &ReportedTable::BatchProgress, j::kOmitEmpty),
                     j::Field("applied", &ReportedTable::Applied),
                     j::Field("target", &ReportedTable::Target),
                     j::Field("status", &ReportedTable::Status),
                     j::Field("last_error", &ReportedTable::LastError, j::kOmitEmpty),
                     j::Field("last_sync_at", &ReportedTable::LastSyncAt, j::kOmitEmpty));
  }
};

// The slot's status report.
struct StatusReport {
  std::string PluginVersion;
  std::string Platform;
  std::string State;
  std::int64_t ManifestVersion = 0;
  std::map<std::string, ReportedTable> Tables;
  std::string LastError;
  std::string LastSuccessAt;

  static constexpr auto JsonFields() {
    namespace j = kiln::json;
    return j::Fields(j::Field("plugin_version", &StatusReport::PluginVersion),
                     j::Field("platform", &StatusReport::Platform),
                     j::Field("state", &StatusReport::State),
                     j::Field("manifest_version", &StatusReport::ManifestVersion),
                     j::Field("tables", &StatusReport::Tables),
                     j::Field("last_error", &StatusReport::LastError, j::kOmitEmpty),
                     j::Field("last_success_at", &StatusReport::LastSuccessAt, j::kOmitEmpty));
  }
};

// One app of the spa recharge-app answer.
struct SpaRechargeApp {
  std::string AppCode;
  std::string AppName;
  bool RechargeEnabled = false;
  std::string Reason;

  static constexpr auto JsonFields() {
    namespace j = kiln::json;
    return j::Fields(j::Field("app_code", &SpaRechargeApp::AppCode),
                     j::Field("app_name", &SpaRechargeApp::AppName),
                     j::Field("recharge_enabled", &SpaRechargeApp::RechargeEnabled),
                     j::Field("reason", &SpaRechargeApp::Reason));
  }
};

// The data of the spa recharge-app reply. Items is absent when the key is missing or null, which
// the caller refuses; an empty list is a valid answer.
struct SpaRechargeApps {
  std::string HotelID;
  std::optional<std::vector<SpaRechargeApp>> Items;
  // RFC 3339 at the offset the upstream wrote it; the zero time when missing or null.
  kiln::ZonedTime CheckedAt;

  static constexpr auto JsonFields() {
    namespace j = kiln::json;
    return j::Fields(j::Field("hotel_id", &SpaRechargeApps::HotelID),
                     j::Field("items", &SpaRechargeApps::Items),
                     j::Field("checked_at", &SpaRechargeApps::CheckedAt));
  }
};

}  // namespace slot::upstream
