#include "runtimecatalog/catalog.h"

#include <unordered_set>
#include <utility>

#include "kiln/json/parse.h"
#include "kiln/json/write.h"

namespace slot::runtimecatalog {

namespace json = kiln::json;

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
  w.Value(e.Data, json::KeyOrder::kSorted);
  w.EndObject();
  if (w.error()) return w.error();
  return out;
}

Error EncodeEntries(View& v) {
  for (Entry& e : v.Entries) {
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
  key.push_back('\0');
  key.append(id);
  return key;
}

Error Validate(const View& v) {
  if (v.SourceInstance.empty() || v.TerminalID.empty() || v.AppCode.empty() || v.SourceGeneration <= 0) {
    return Error::New("catalog source identity missing", kiln::ErrorKind::kInvalid);
  }
  std::unordered_set<std::string> seen;
  seen.reserve(v.Entries.size());
  for (const Entry& e : v.Entries) {
    const auto* id = e.Data.if_contains("id");
    if (e.Entity.empty() || id == nullptr || !id->is_string() || id->get_string().empty()) {
      return Error::New("catalog entry identity missing", kiln::ErrorKind::kInvalid);
    }
    if (!seen.insert(EntryKey(e.Entity, id->get_string())).second) {
      return Error::New("catalog entry identity duplicated", kiln::ErrorKind::kInvalid);
    }
    if (!e.Encoded) {
      auto text = EncodeEntry(e);
      if (!text.ok()) return text.error();
    }
  }
  return {};
}

namespace {

template <class T>
Result<std::string> encode(const T& v) {
  std::string out;
  json::Writer w(out);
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
    v = rc::Version{};
    return {};
  }
  KILN_TRY(r.BeginObject());
  for (;;) {
    bool more = false;
    std::string_view key;
    KILN_TRY(r.NextMember(more, key));
    if (!more) return {};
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
      err = r.SkipValue();
    }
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
  w.String(p.NextCursor);
  w.EndObject();
}
