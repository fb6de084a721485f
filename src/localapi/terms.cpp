/*
 * Puts the names in business records into the reader's locale and writes the records as JSON.
 * prime gathers the term ids that records point to and loads them in one read; resolve then
 * prefers a loaded term and falls back to the record's own columns. Callers should prime before
 * they resolve, as resolving never loads anything. Translated loops are remembered by id, even by
 * const methods, until the next load clears them.
 */
#include "localapi/terms.h"

#include <array>
#include <utility>

#include "kiln/core/nil.h"
#include "kiln/core/parse.h"
#include "kiln/db/value.h"
#include "kiln/json/write.h"
#include "localapi/configuration.h"

namespace slot::localapi {

namespace json = boost::json;

namespace {

constexpr std::string_view kTermsTable = "qeva_i18n_terms";
constexpr std::string_view kTableLoopTemplates = "qeva_config_loop_templates";


std::string termID(const RecordMap& record, std::string_view relation) {
  return std::string(kiln::TrimSpace(printed(record, relation)));
}

// "<prefix>_" removed from the beginning of a key; the key unchanged when it lacks it.
std::string_view stripPrefix(std::string_view key, std::string_view prefix, bool& stripped) {
  stripped = false;
  if (prefix.empty()) return key;
  // The key must be longer than the prefix before the character after it can be read. With prefix
  // "loop", "loop_name" gives "name", "loops_name" stays whole, and "loop_" gives an empty name
  // with stripped set.
  if (key.size() > prefix.size() && key.substr(0, prefix.size()) == prefix && key[prefix.size()] == '_') {
    stripped = true;
    return key.substr(prefix.size() + 1);
  }
  return key;
}

LocalizedText fromOwnColumns(const RecordMap& record, const BusinessField& field, std::string_view locale) {
  return resolveLocaleValues(locale, valueString(record, field.zhCN), fieldValue(record, field.enUS),
                             fieldValue(record, field.zhTW));
}

// A stored value as the reply writer writes its JSON form; a missing value is null.
kiln::Error appendStoredJSON(std::string& out, const Value* v) {
  if (v == nullptr) {
    out += "null";
    return {};
  }
  // Scalars are written straight to the text without building a JSON value first; other kinds go
  // through ToJSON with sorted keys.
  switch (v->kind()) {
    case Value::Kind::kNull:
      out += "null";
      return {};
    case Value::Kind::kBool:
      out += *v->As<bool>() ? "true" : "false";
      return {};
    case Value::Kind::kInt:
      kiln::json::AppendInt(out, *v->As<int64_t>());
      return {};
    case Value::Kind::kDouble:
      return kiln::json::AppendDouble(out, *v->As<double>());
    case Value::Kind::kText:
      kiln::json::AppendString(out, *v->As<std::string>());
      return {};
    default:
      return kiln::json::AppendValue(out, kiln::db::ToJSON(*v), kiln::json::KeyOrder::kSorted);
  }
}

}  // namespace

// An unknown resource gives an empty table name, not an error.
std::string_view configurationTables(std::string_view resource) {
  const ConfigurationResource* r = configurationResource(resource);
  return r == nullptr ? std::string_view{} : r->table;
}

// The mirror may be null: prime then does nothing and names come from the records' own columns. It
// is not owned and must outlive the resolver.
TermResolver::TermResolver(const MirrorReader* mirror, std::string locale)
    : mirror_(mirror), locale_(std::move(locale)) {}

void TermResolver::prime(std::string_view table, const std::vector<RecordMap>& records) {
  std::vector<const RecordMap*> ptrs;
  ptrs.reserve(records.size());
  for (const RecordMap& r : records) ptrs.push_back(&r);
  prime(table, ptrs);
}

void TermResolver::prime(std::string_view table, const std::vector<const RecordMap*>& records) {
  if (mirror_ == nullptr) return;
  const auto fields = businessFieldsFor(table);
  if (fields.empty()) return;
  std::vector<std::string> batch;
  for (const RecordMap* r : records) {
    if (r == nullptr) continue;
    for (const BusinessField& f : fields) {
      std::string id = termID(*r, f.relation);
      // A missing relation prints "<nil>", which names no term.
      if (kiln::IsNilOrEmpty(id) || requested_.count(id) != 0) continue;
      // Marked before the load, so an id that is missing or whose load failed is not asked for
      // again by this resolver. If two records both point to t1, the batch holds t1 once; a later
      // prime with t1 and t2 loads only t2.
      requested_.insert(id);
      batch.push_back(std::move(id));
    }
  }
  if (!batch.empty()) load(std::move(batch));
}

void TermResolver::load(std::vector<std::string> batch) {
  ++loads_;
  // Loops remembered so far may have been translated without the terms about to arrive, so they
  // are dropped and built anew when next needed.
  localizedLoops_.clear();
  loopTexts_.clear();
  auto terms = mirror_->GetMany(kTermsTable, batch);
  // A terms table that is not synced leaves every name to the records' own columns.
  if (!terms.ok()) return;
  for (auto& [id, term] : *terms) cache_.insert_or_assign(id, std::move(term));
}

LocalizedText TermResolver::resolve(const RecordMap& record, const BusinessField& field) const {
  const std::string id = termID(record, field.relation);
  // A missing relation prints "<nil>" here as well; prime never requests that id, so the lookup
  // misses and the own columns serve.
  if (!id.empty()) {
    if (auto it = cache_.find(id); it != cache_.end()) {
      const RecordMap& term = it->second;
      LocalizedText t = resolveLocaleValues(locale_, valueString(term, "terms_zh_cn"),
                                            valueString(term, "terms_en_us"), valueString(term, "terms_zh_tw"));
      // A term that exists but yields no text does not blank the name; the record's own columns
      // are tried next.
      if (!t.text.empty()) return t;
    }
  }
  return fromOwnColumns(record, field, locale_);
}

// The first business field with this relation decides. The fallback serves both when no field has
// it and when the field resolves to empty text.
std::string TermResolver::localizedValue(std::string_view table, const RecordMap& record, std::string_view relation,
                                         std::string_view fallback) const {
  for (const BusinessField& f : businessFieldsFor(table)) {
    if (f.relation != relation) continue;
    LocalizedText t = resolve(record, f);
    return t.text.empty() ? std::string(fallback) : std::move(t.text);
  }
  return std::string(fallback);
}

json::object TermResolver::localizedDTO(std::string_view table, const RecordMap& record,
                                        std::string_view prefix) const {
  json::object out;
  for (const auto& [key, value] : record) {
    if (key == "collectionId" || key == "collectionName" || key == "expand" || key == "sync_version") continue;
    bool stripped = false;
    // Two keys that become equal once the prefix is gone share one entry, and the later in the
    // record's order stands.
    out[stripPrefix(key, prefix, stripped)] = kiln::db::ToJSON(value);
  }
  // Runs after the plain copy so that the localized text replaces the stored one. With prefix "p",
  // a field p_name sets name, name_requested_locale, name_resolved_locale and name_fallback_used;
  // a field whose column lacks the prefix is left as copied.
  for (const BusinessField& f : businessFieldsFor(table)) {
    bool stripped = false;
    const std::string_view name = stripPrefix(f.zhCN, prefix, stripped);
    if (!stripped || name.empty()) continue;
    LocalizedText t = resolve(record, f);
    const std::string n(name);
    out[n] = t.text;
    out[n + "_requested_locale"] = t.requested;
    out[n + "_resolved_locale"] = t.resolved;
    out[n + "_fallback_used"] = t.fallbackUsed;
    const Value* raw = fieldOf(record, f.relation);
    // Written even when the record has no such relation, so the key is there with null.
    out[stripPrefix(f.relation, prefix, stripped)] = raw == nullptr ? json::value(nullptr) : kiln::db::ToJSON(*raw);
  }
  return out;
}

json::object TermResolver::configurationDTO(std::string_view name, const RecordMap& record,
                                           const RecordMap* loop) const {
  const std::string_view table = configurationTables(name);
  std::optional<RecordMap> translated = localizedRecord(this, table, &record);
  const RecordMap* translatedLoop = nullptr;
  if (loop != nullptr) {
    std::string loopID = printed(*loop, "id");
    auto it = localizedLoops_.find(loopID);
    if (it == localizedLoops_.end()) {
      // The dereference holds because localizedRecord gives no value only for a null record, and
      // loop is not null here. A loop shared by many records is translated once.
      it = localizedLoops_.emplace(std::move(loopID), *localizedRecord(this, kTableLoopTemplates, loop)).first;
    }
    translatedLoop = &it->second;
  }
  json::object out = localapi::configurationDTO(name, translated ? *translated : record, translatedLoop);
  // Term ids come from the record as stored, not from its translated copy.
  for (const ConfigurationTermKey& k : configurationTermKeys(name)) out[k.key] = storedJSON(record, k.field);
  if (name == "scene-actions" && loop != nullptr) {
    if (auto it = out.find("loop"); it != out.end() && it->value().is_object()) {
      const Value* v = fieldOf(*loop, "loop_templates_name_term");
      it->value().as_object()["name_term_id"] = v == nullptr ? json::value(nullptr) : kiln::db::ToJSON(*v);
    }
  }
  return out;
}

kiln::Error TermResolver::appendConfigurationJSON(std::string& out, std::string_view name, const RecordMap& record,
                                                  const RecordMap* loop, const WrittenMember& extra) const {
  // A name that is no configuration resource gives its id alone.
  static const std::vector<ConfigurationMember> idOnly = {{"id", "id"}};
  const std::vector<ConfigurationMember>& members = configurationMembers(name);
  return appendObject(out, configurationTables(name), members.empty() ? idOnly : members, record, loop, extra);
}

// Writes the object member by member, which needs members sorted by key for the extra one to land
// in its place: with members a and c, an extra b goes between them, and an extra c replaces the
// member c. On an error, out is left with a half-written object that the caller must discard.
kiln::Error TermResolver::appendObject(std::string& out, std::string_view table,
                                       const std::vector<ConfigurationMember>& members, const RecordMap& record,
                                       const RecordMap* loop, const WrittenMember& extra) const {
  bool first = true;
  auto key = [&](std::string_view k) {
    // The first key opens the object and later ones add a comma, so a skipped member leaves no
    // stray separator.
    out.push_back(first ? '{' : ',');
    first = false;
    kiln::json::AppendString(out, k);
    out.push_back(':');
  };
  bool extraDue = !extra.key.empty();
  for (const ConfigurationMember& m : members) {
    // Also what lets appendMember dereference loop without a check.
    if (m.source == ConfigurationMember::Source::kLoop && loop == nullptr) continue;
    if (extraDue && extra.key <= m.key) {
      key(extra.key);
      // Copied as it stands, so it must already be valid JSON.
      out += extra.json;
      extraDue = false;
      if (extra.key == m.key) continue;
    }
    key(m.key);
    if (kiln::Error err = appendMember(out, table, m, record, loop)) return err;
  }
  if (extraDue) {
    key(extra.key);
    out += extra.json;
  }
  // No key was written, so the brace is still due and the result is "{}".
  if (first) out.push_back('{');
  out.push_back('}');
  return {};
}

kiln::Error TermResolver::appendMember(std::string& out, std::string_view table, const ConfigurationMember& m,
                                       const RecordMap& record, const RecordMap* loop) const {
  switch (m.source) {
    case ConfigurationMember::Source::kStored:
      return appendStoredJSON(out, fieldOf(record, m.field));
    case ConfigurationMember::Source::kLocalized:
      kiln::json::AppendString(out, localizedText(table, record, m.field));
      return {};
    case ConfigurationMember::Source::kSceneKind:
      kiln::json::AppendString(out, configurationSceneKind(record));
      return {};
    case ConfigurationMember::Source::kLoop: {
      std::string id = printed(*loop, "id");
      auto it = loopTexts_.find(id);
      if (it == loopTexts_.end()) {
        std::string text;
        // Built in a string of its own, so a failure leaves nothing half-written in loopTexts_.
        // The null loop passed on keeps the nesting to one level.
        if (kiln::Error err = appendObject(text, kTableLoopTemplates, configurationLoopMembers(), *loop, nullptr, {})) {
          return err;
        }
        it = loopTexts_.emplace(std::move(id), std::move(text)).first;
      }
      out += it->second;
      return {};
    }
  }
  return {};
}

// Fields are matched by their zhCN column; a column that belongs to no business field gives its
// stored text unchanged.
std::string TermResolver::localizedText(std::string_view table, const RecordMap& record, std::string_view column) const {
  for (const BusinessField& f : businessFieldsFor(table)) {
    if (f.zhCN == column) return resolve(record, f).text;
  }
  return valueString(record, column);
}

std::optional<RecordMap> localizedRecord(const TermResolver* resolver, std::string_view table,
                                         const RecordMap* record) {
  if (record == nullptr) return std::nullopt;
  RecordMap out = *record;
  for (const BusinessField& f : businessFieldsFor(table)) {
    // Only the zhCN column of the copy is overwritten, with the text for the resolver's locale,
    // even if that is empty; the other language columns stay as stored. Without a resolver the
    // text comes from the record's own columns for kLocaleZhCN.
    LocalizedText t = resolver != nullptr ? resolver->resolve(*record, f) : fromOwnColumns(*record, f, kLocaleZhCN);
    out.insert_or_assign(std::string(f.zhCN), Value(std::move(t.text)));
  }
  return out;
}

}  // namespace slot::localapi
