/*
 * Turns catalog records into JSON text, reads a version back from it, and compares and checks
 * views. Entry texts are built with sorted data keys, so equal data gives equal bytes and
 * comparisons can work on text instead of parsed records. Entry keys are gathered in one shared
 * buffer and sorted through small references into it; the check for missing and repeated
 * identities rests on that index. The free encode functions create a writer and collect its error
 * at the end, while the codecs below them only write members in a fixed order.
 */
#include "runtimecatalog/catalog.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "kiln/json/parse.h"
#include "kiln/json/write.h"

namespace slot::runtimecatalog {

namespace json = kiln::json;

// The static reference is bound on the first call and returned from then on, so callers get the
// same object and can compare by identity.
const Error& ErrCatalogNotReady() {
  static const Error& e = Error::Immortal("CATALOG_NOT_READY");
  return e;
}
const Error& ErrSnapshotExpired() {
  static const Error& e = Error::Immortal("SNAPSHOT_EXPIRED");
  return e;
}
const Error& ErrInvalidSnapshotCursor() {
  static const Error& e = Error::Immortal("INVALID_SNAPSHOT_CURSOR", kiln::ErrorKind::kInvalid);
  return e;
}

bool SameIdentity(const View& a, const View& b) {
  // TableVersions is an optional, so an absent map differs from one that is present but empty.
  return a.SourceInstance == b.SourceInstance && a.SourceGeneration == b.SourceGeneration &&
         a.ManifestVersion == b.ManifestVersion && a.TerminalID == b.TerminalID && a.AppCode == b.AppCode &&
         a.TableVersions == b.TableVersions;
}

bool SameView(const View& a, const View& b) {
  if (!SameIdentity(a, b) || a.Entries.size() != b.Entries.size()) return false;
  for (size_t i = 0; i < a.Entries.size(); ++i) {
    const Entry& x = a.Entries[i];
    const Entry& y = b.Entries[i];
    if (x.Entity != y.Entity) return false;
    // Texts are compared only when both sides have one. If either is missing, the parsed data
    // decides, so an encoded view can still equal one that is not encoded.
    if (x.Encoded && y.Encoded) {
      if (*x.Encoded != *y.Encoded) return false;
    } else if (x.Data != y.Data) {
      return false;
    }
  }
  return true;
}

View Version::ToView() const {
  View v;
  v.SourceInstance = SourceInstance;
  v.SourceGeneration = SourceGeneration;
  v.ManifestVersion = ManifestVersion;
  v.TerminalID = TerminalID;
  v.AppCode = AppCode;
  v.TableVersions = TableVersions;
  return v;
}

Result<std::string> EncodeEntry(const Entry& e) {
  std::string out;
  out.reserve(64 + e.Data.size() * 32);
  json::Writer w(out);
  w.BeginObject();
  w.Key("entity");
  w.String(e.Entity);
  w.Key("data");
  // Sorted keys make the text independent of insertion order. SameView and the publisher's reuse
  // of unchanged texts compare these bytes.
  w.Value(e.Data, json::KeyOrder::kSorted);
  w.EndObject();
  // One check after the last write covers the whole entry; a partial text is dropped.
  if (w.error()) return w.error();
  return out;
}

Error EncodeEntries(View& v) {
  for (Entry& e : v.Entries) {
    // Skipping finished entries lets a call after a failure resume, since entries encoded before
    // the failing one keep their text.
    if (e.Encoded) continue;
    auto text = EncodeEntry(e);
    if (!text.ok()) return text.error();
    e.Encoded = EntryText::Own(std::move(*text));
  }
  return {};
}

std::string EntryKey(std::string_view entity, std::string_view id) {
  std::string key;
  key.reserve(entity.size() + 1 + id.size());
  key.append(entity);
  // The separator keeps pairs apart that would otherwise join to the same text, such as "ab" with
  // "c" and "a" with "bc".
  key.push_back('\0');
  key.append(id);
  return key;
}

namespace {

// The id of an entry for its key: a text, or empty.
std::string_view entryId(const Entry& e) {
  const auto* id = e.Data.if_contains("id");
  // A numeric or null id counts as no id. The returned view points into Data, so it holds only
  // while the entry is unchanged.
  if (id == nullptr || !id->is_string()) return {};
  return id->get_string();
}

// Orders the keys by byte order, equal keys by entry position. The keys come in entry order and
// mostly in a few ascending runs (a build reads each table in id order), so the runs are merged
// pairwise instead of sorting the whole list: runs that do not overlap are only put side by side.
void sortKeys(EntryKeys& keys) {
  std::vector<KeyRef>& v = keys.sorted;
  const std::size_t n = v.size();
  const auto less = [&keys](const KeyRef& a, const KeyRef& b) {
    const std::string_view ka = keys.key(a);
    const std::string_view kb = keys.key(b);
    return ka < kb || (ka == kb && a.item < b.item);
  };
  // Where each run starts: at every key below the one before it. Positions ascend within a run, so
  // each run is in order already.
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < n; ++i) {
    // Only a strictly lower key opens a run, so equal keys stay together in position order. Keys
    // b, d, a, c give starts 0 and 2.
    if (i == 0 || keys.key(v[i]) < keys.key(v[i - 1])) starts.push_back(i);
  }
  if (starts.size() < 2) return;
  std::vector<KeyRef> scratch(n);
  // Each round merges neighbouring runs and about halves their number. With 7 keys and starts 0,
  // 2, 5, the first round merges [0,2) with [2,5) and copies [5,7), leaving starts 0 and 5; the
  // second merges those two.
  while (starts.size() > 1) {
    std::vector<std::size_t> merged;
    merged.reserve(starts.size() / 2 + 1);
    for (std::size_t r = 0; r < starts.size(); r += 2) {
      const std::size_t lo = starts[r];
      const std::size_t mid = r + 1 < starts.size() ? starts[r + 1] : n;
      const std::size_t hi = r + 2 < starts.size() ? starts[r + 2] : n;
      merged.push_back(lo);
      auto dst = scratch.begin() + static_cast<std::ptrdiff_t>(lo);
      const auto a = v.begin() + static_cast<std::ptrdiff_t>(lo);
      const auto m = v.begin() + static_cast<std::ptrdiff_t>(mid);
      const auto b = v.begin() + static_cast<std::ptrdiff_t>(hi);
      // The mid == hi test must come first: a last run without a partner has no right side, and m
      // may then be the end of the list.
      if (mid == hi || !less(*m, *(m - 1))) {
        std::copy(a, b, dst);  // in order as they stand
      } else if (less(*(b - 1), *a)) {
        // The inner copy returns the position after the right run, which is where the left run has
        // to begin.
        std::copy(a, m, std::copy(m, b, dst));  // the right run wholly first
      } else {
        std::merge(a, m, m, b, dst, less);
      }
    }
    // The pairs cover every position from 0 to n, so scratch is completely filled before it
    // becomes the current list.
    v.swap(scratch);
    starts = std::move(merged);
  }
}

}  // namespace

Result<EntryKeys> SortEntryKeys(const View& v) {
  // KeyRef holds the entry position in 32 bits, so a larger count could not be indexed.
  if (v.Entries.size() > std::numeric_limits<std::uint32_t>::max()) {
    return Error::New("catalog too large", kiln::ErrorKind::kTooLarge);
  }
  EntryKeys out;
  // The entry count stands for "none" in both fields until a fault is found.
  out.missing = v.Entries.size();
  out.duplicate = v.Entries.size();
  std::size_t bytes = 0;
  for (const Entry& e : v.Entries) bytes += e.Entity.size() + 1 + entryId(e).size();
  out.chars.reserve(bytes);
  out.sorted.reserve(v.Entries.size());
  for (std::size_t i = 0; i < v.Entries.size(); ++i) {
    const Entry& e = v.Entries[i];
    const std::string_view id = entryId(e);
    if (e.Entity.empty() || id.empty()) {
      // Later entries get no key, so a reported duplicate lies before the missing entry.
      out.missing = i;
      break;
    }
    KeyRef ref;
    ref.offset = out.chars.size();
    ref.size = static_cast<std::uint32_t>(e.Entity.size() + 1 + id.size());
    ref.item = static_cast<std::uint32_t>(i);
    out.chars.append(e.Entity).push_back('\0');
    out.chars.append(id);
    out.sorted.push_back(ref);
  }
  sortKeys(out);
  for (std::size_t i = 1; i < out.sorted.size(); ++i) {
    if (out.key(out.sorted[i - 1]) == out.key(out.sorted[i])) {
      // In a pair of equal keys the later entry is the repeat, and the minimum picks the earliest
      // one. Keys x, y, y, x yield repeats at 3 and 2, so duplicate becomes 2.
      out.duplicate = std::min<std::size_t>(out.duplicate, out.sorted[i].item);
    }
  }
  return out;
}

Error Validate(const View& v) {
  if (v.SourceInstance.empty() || v.TerminalID.empty() || v.AppCode.empty() || v.SourceGeneration <= 0) {
    return Error::New("catalog source identity missing", kiln::ErrorKind::kInvalid);
  }
  auto keys = SortEntryKeys(v);
  if (!keys.ok()) return keys.error();
  // The faults in entry order, as one pass over the entries would meet them: at each entry its
  // identity, then a key seen before, then its encoding.
  const std::size_t clean = std::min(keys->missing, keys->duplicate);
  for (std::size_t i = 0; i < clean; ++i) {
    const Entry& e = v.Entries[i];
    // A text that is already set is accepted without encoding again. A new text serves only as a
    // test and is discarded, as the view is const.
    if (!e.Encoded) {
      auto text = EncodeEntry(e);
      if (!text.ok()) return text.error();
    }
  }
  // The two positions are equal only when both are the entry count, so the lower one names the
  // first identity fault.
  if (keys->duplicate < keys->missing) return Error::New("catalog entry identity duplicated", kiln::ErrorKind::kInvalid);
  if (keys->missing < v.Entries.size()) return Error::New("catalog entry identity missing", kiln::ErrorKind::kInvalid);
  return {};
}

namespace {

template <class T>
Result<std::string> encode(const T& v) {
  std::string out;
  json::Writer w(out);
  // Calls the codec specialization directly, which for Page, Change and DeltaPage can only write.
  json::Codec<T>::Write(w, v);
  if (w.error()) return w.error();
  return out;
}

}  // namespace

Result<std::string> EncodeView(const View& v) { return json::Encode(v); }
Result<std::string> EncodeVersion(const Version& v) { return encode(v); }
Result<std::string> EncodePage(const Page& p) { return encode(p); }
Result<std::string> EncodeDeltaPage(const DeltaPage& p) { return encode(p); }
Result<std::string> EncodeChange(const Change& c) { return encode(c); }

}  // namespace slot::runtimecatalog

namespace rc = slot::runtimecatalog;

void kiln::json::Codec<rc::Version>::Write(Writer& w, const rc::Version& v) {
  w.BeginObject();
  w.Key("source_instance");
  w.String(v.SourceInstance);
  w.Key("source_generation");
  w.Int(v.SourceGeneration);
  w.Key("manifest_version");
  w.Int(v.ManifestVersion);
  w.Key("terminal_id");
  w.String(v.TerminalID);
  w.Key("app_code");
  w.String(v.AppCode);
  w.Key("table_versions");
  // An absent map is written as null and an empty one as {}, keeping the distinction SameIdentity
  // makes.
  if (v.TableVersions) {
    w.BeginObject();
    for (const auto& [table, version] : *v.TableVersions) {  // std::map: ascending byte order
      w.Key(table);
      w.Int(version);
    }
    w.EndObject();
  } else {
    w.Null();
  }
  w.Key("publisher_epoch");
  w.String(v.PublisherEpoch);
  w.Key("revision");
  w.String(v.Revision);
  w.Key("published_at");
  w.String(kiln::FormatRFC3339Nano(v.PublishedAt));
  w.Key("ready");
  w.Bool(v.Ready);
  w.Key("stale");
  w.Bool(v.Stale);
  if (!v.LastError.empty()) {
    w.Key("last_error");
    w.String(v.LastError);
  }
  w.EndObject();
}

kiln::Error kiln::json::Codec<rc::Version>::Read(Reader& r, rc::Version& v) {
  if (r.Peek() == 'n' && r.ConsumeNull()) {
    // A null resets every member to its default, whereas an object leaves members it does not
    // mention as they were.
    v = rc::Version{};
    return {};
  }
  KILN_TRY(r.BeginObject());
  for (;;) {
    bool more = false;
    std::string_view key;
    KILN_TRY(r.NextMember(more, key));
    if (!more) return {};
    // Copied so that the name does not depend on the reader's view while the value is being read.
    const std::string k(key);
    r.PushField(k);
    Error err;
    if (k == "source_instance") {
      err = Codec<std::string>::Read(r, v.SourceInstance);
    } else if (k == "source_generation") {
      err = Codec<std::int64_t>::Read(r, v.SourceGeneration);
    } else if (k == "manifest_version") {
      err = Codec<std::int64_t>::Read(r, v.ManifestVersion);
    } else if (k == "terminal_id") {
      err = Codec<std::string>::Read(r, v.TerminalID);
    } else if (k == "app_code") {
      err = Codec<std::string>::Read(r, v.AppCode);
    } else if (k == "table_versions") {
      err = Codec<std::optional<rc::VersionMap>>::Read(r, v.TableVersions);
    } else if (k == "publisher_epoch") {
      err = Codec<std::string>::Read(r, v.PublisherEpoch);
    } else if (k == "revision") {
      err = Codec<std::string>::Read(r, v.Revision);
    } else if (k == "published_at") {
      std::string text;
      err = Codec<std::string>::Read(r, text);
      // An empty text is accepted and leaves PublishedAt unchanged.
      if (!err && !text.empty()) {
        auto t = kiln::ParseRFC3339(text);
        if (!t.ok()) {
          err = t.error();
        } else {
          v.PublishedAt = *t;
        }
      }
    } else if (k == "ready") {
      err = Codec<bool>::Read(r, v.Ready);
    } else if (k == "stale") {
      err = Codec<bool>::Read(r, v.Stale);
    } else if (k == "last_error") {
      err = Codec<std::string>::Read(r, v.LastError);
    } else if (r.mode() == Mode::kStrict) {
      err = r.UnknownField(k);
    } else {
      // The value must be consumed even when ignored, or the next NextMember call would not start
      // at a member.
      err = r.SkipValue();
    }
    // Returns before PopField, so the failing field is still pushed on the reader.
    if (err) return err;
    r.PopField();
  }
}

void kiln::json::Codec<rc::Page>::Write(Writer& w, const rc::Page& p) {
  w.BeginObject();
  w.Key("version");
  Codec<rc::Version>::Write(w, p.Version);
  w.Key("items");
  w.BeginArray();
  // Items are finished JSON texts, so they go in unquoted; their blocks must still be alive here,
  // which Hold ensures.
  for (std::string_view item : p.Items) w.Raw(item);
  w.EndArray();
  w.Key("next_cursor");
  w.String(p.NextCursor);
  w.EndObject();
}

void kiln::json::Codec<rc::Change>::Write(Writer& w, const rc::Change& c) {
  w.BeginObject();
  w.Key("entity");
  w.String(c.Entity);
  w.Key("id");
  w.String(c.ID);
  if (c.Deleted) {
    w.Key("deleted");
    w.Bool(true);
  }
  // An empty Data omits the key as well, because a key followed by empty raw text would be broken
  // JSON. A deletion reads {"entity":"a","id":"1","deleted":true}.
  if (!c.Deleted && !c.Data.empty()) {
    w.Key("data");
    w.Raw(c.Data);
  }
  w.EndObject();
}

void kiln::json::Codec<rc::DeltaPage>::Write(Writer& w, const rc::DeltaPage& p) {
  w.BeginObject();
  w.Key("version");
  Codec<rc::Version>::Write(w, p.Version);
  w.Key("base_revision");
  w.String(p.BaseRevision);
  w.Key("changes");
  w.BeginArray();
  for (const auto& c : p.Changes) Codec<rc::Change>::Write(w, c);
  w.EndArray();
  w.Key("next_cursor");
  // Written even on the last page, where it is an empty string.
  w.String(p.NextCursor);
  w.EndObject();
}
