#pragma once

// The records of a published catalog and their JSON forms. Devices read these records as they are
// written here (no envelope), so key order and omissions are part of the wire format.

#include <boost/json/object.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiln/core/error.h"
#include "kiln/core/result.h"
#include "kiln/core/timefmt.h"
#include "kiln/json/record.h"

namespace slot::runtimecatalog {

using kiln::Error;
using kiln::Result;

// Source table name to the applied version the entries were read at.
using VersionMap = std::map<std::string, std::int64_t>;

// An entry's JSON text: a slice of a block of texts. Many entries (and the revisions of a
// publisher) share one block, so a text costs no allocation of its own. Empty when unset.
class EntryText {
 public:
  EntryText() = default;
  EntryText(std::shared_ptr<const std::string> block, std::size_t offset, std::size_t size)
      : block_(std::move(block)), offset_(offset), size_(size) {}
  // A text in a block of its own.
  static EntryText Own(std::string text) {
    const std::size_t n = text.size();
    return EntryText(std::make_shared<const std::string>(std::move(text)), 0, n);
  }

  explicit operator bool() const { return block_ != nullptr; }
  std::string_view View() const {
    return block_ ? std::string_view(*block_).substr(offset_, size_) : std::string_view();
  }
  std::string_view operator*() const { return View(); }
  std::size_t size() const { return size_; }
  const std::shared_ptr<const std::string>& Block() const { return block_; }
  std::size_t Offset() const { return offset_; }

 private:
  std::shared_ptr<const std::string> block_;
  std::size_t offset_ = 0;
  std::size_t size_ = 0;
};

// One catalog entry: a record of a mirrored table. Its id is Data["id"] (a text).
struct Entry {
  std::string Entity;
  boost::json::object Data;
  // The entry's JSON text ({"entity":…,"data":…}), when already encoded. A build encodes each entry
  // once and the same bytes serve the check, the checkpoint and the publication; when set it must
  // be the encoding of Entity and Data.
  EntryText Encoded;

  static constexpr auto JsonFields() {
    namespace j = kiln::json;
    return j::Fields(j::Field("entity", &Entry::Entity), j::Field("data", &Entry::Data));
  }
};

// The content and identity of one catalog state. Entries are never serialized.
struct View {
  std::string SourceInstance;
  std::int64_t SourceGeneration = 0;
  std::int64_t ManifestVersion = 0;
  std::string TerminalID;
  std::string AppCode;
  std::optional<VersionMap> TableVersions;  // null when absent
  std::vector<Entry> Entries;

  static constexpr auto JsonFields() {
    namespace j = kiln::json;
    return j::Fields(j::Field("source_instance", &View::SourceInstance),
                     j::Field("source_generation", &View::SourceGeneration),
                     j::Field("manifest_version", &View::ManifestVersion),
                     j::Field("terminal_id", &View::TerminalID), j::Field("app_code", &View::AppCode),
                     j::Field("table_versions", &View::TableVersions));
  }
};

// The identity and table versions of two views compared member by member (entries not counted).
bool SameIdentity(const View& a, const View& b);
// The same, and the entries equal in order (entity and data).
bool SameView(const View& a, const View& b);

// A view stamped by a publisher.
struct Version {
  std::string SourceInstance;
  std::int64_t SourceGeneration = 0;
  std::int64_t ManifestVersion = 0;
  std::string TerminalID;
  std::string AppCode;
  std::optional<VersionMap> TableVersions;
  std::string PublisherEpoch;
  std::string Revision;  // decimal; empty when none is published
  kiln::Time PublishedAt;
  bool Ready = false;
  bool Stale = false;
  std::string LastError;  // left out of the JSON when empty

  // The view this version was stamped from, without entries.
  View ToView() const;
};

// One page of a revision's entries: the stored entry texts, as published. The texts live in the
// revision's blocks, which Hold keeps alive for as long as the page is kept.
struct Page {
  runtimecatalog::Version Version;
  std::vector<std::string_view> Items;
  std::string NextCursor;
  std::shared_ptr<const void> Hold;
};

// One changed entry between two revisions. Data is the entry's data object in the target as JSON
// text; empty for a deleted entry.
struct Change {
  std::string Entity;
  std::string ID;
  bool Deleted = false;
  std::string Data;
};

// One page of the changes between two revisions.
struct DeltaPage {
  runtimecatalog::Version Version;
  std::string BaseRevision;
  std::vector<Change> Changes;
  std::string NextCursor;
};

// Fixed errors; callers compare them by identity.
const Error& ErrCatalogNotReady();        // "CATALOG_NOT_READY"
const Error& ErrSnapshotExpired();        // "SNAPSHOT_EXPIRED"
const Error& ErrInvalidSnapshotCursor();  // "INVALID_SNAPSHOT_CURSOR"

// Failure codes recorded on a publisher.
inline constexpr std::string_view kMirrorSyncFailed = "MIRROR_SYNC_FAILED";
inline constexpr std::string_view kDictionaryCatalogUnavailable = "DICTIONARY_CATALOG_UNAVAILABLE";
inline constexpr std::string_view kCatalogBuildFailed = "CATALOG_BUILD_FAILED";
inline constexpr std::string_view kCatalogSourceChanged = "CATALOG_SOURCE_CHANGED";

// Entries per snapshot or change page.
inline constexpr std::size_t kPageSize = 500;

// The JSON text of an entry: {"entity":…,"data":{…}} with the data's keys in byte order.
Result<std::string> EncodeEntry(const Entry& e);
// Sets Encoded on every entry that lacks it (each entry is encoded once).
Error EncodeEntries(View& v);
// The entry key: entity, a NUL byte, id.
std::string EntryKey(std::string_view entity, std::string_view id);

// An entry key in a buffer of keys: where it lies, and the entry's position in its view.
struct KeyRef {
  std::size_t offset = 0;
  std::uint32_t size = 0;
  std::uint32_t item = 0;
};

// The keys of a view's entries back to back in entry order, up to the first entry without an
// identity, with an index of them in ascending byte order (equal keys in entry order): a few bytes
// per entry where a set of key strings costs more than a hundred.
struct EntryKeys {
  std::string chars;
  std::vector<KeyRef> sorted;
  std::size_t missing = 0;    // the first entry without a non-empty entity and text id, or the entry count
  std::size_t duplicate = 0;  // the first entry whose key an earlier entry has, or the entry count

  std::string_view key(const KeyRef& k) const { return std::string_view(chars).substr(k.offset, k.size); }
};
Result<EntryKeys> SortEntryKeys(const View& v);

// The checks of a publication without publishing: source identity, entry identities (a non-empty
// text id and entity, no key twice) and that every entry encodes.
Error Validate(const View& v);

// JSON texts of the records (compact, keys in the documented order).
Result<std::string> EncodeView(const View& v);
Result<std::string> EncodeVersion(const Version& v);
Result<std::string> EncodePage(const Page& p);
Result<std::string> EncodeDeltaPage(const DeltaPage& p);
Result<std::string> EncodeChange(const Change& c);

}  // namespace slot::runtimecatalog

// Writers for embedding the records in other documents.
template <>
struct kiln::json::Codec<slot::runtimecatalog::Version> {
  static constexpr std::string_view kName = "object";
  static Error Read(Reader& r, slot::runtimecatalog::Version& v);
  static void Write(Writer& w, const slot::runtimecatalog::Version& v);
  static bool IsEmpty(const slot::runtimecatalog::Version&) { return false; }
};
template <>
struct kiln::json::Codec<slot::runtimecatalog::Page> {
  static constexpr std::string_view kName = "object";
  static void Write(Writer& w, const slot::runtimecatalog::Page& p);
  static bool IsEmpty(const slot::runtimecatalog::Page&) { return false; }
};
template <>
struct kiln::json::Codec<slot::runtimecatalog::Change> {
  static constexpr std::string_view kName = "object";
  static void Write(Writer& w, const slot::runtimecatalog::Change& c);
  static bool IsEmpty(const slot::runtimecatalog::Change&) { return false; }
};
template <>
struct kiln::json::Codec<slot::runtimecatalog::DeltaPage> {
  static constexpr std::string_view kName = "object";
  static void Write(Writer& w, const slot::runtimecatalog::DeltaPage& p);
  static bool IsEmpty(const slot::runtimecatalog::DeltaPage&) { return false; }
};
