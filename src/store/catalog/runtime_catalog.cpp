#include "store/catalog/runtime_catalog.h"

#include <boost/json/monotonic_resource.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <memory>
#include <unordered_set>
#include <utility>

#include "kiln/db/collections.h"
#include "kiln/db/record.h"
#include "kiln/db/value.h"
#include "kiln/json/write.h"
#include "store/values.h"

namespace slot::store {

namespace {

namespace rc = slot::runtimecatalog;

constexpr std::array<CatalogTable, 16> kTables{{
    {"qeva_space_hotels", "hotels", "code name name_term en_name tw_name tz sort"},
    {"qeva_space_buildings", "buildings", "hotel code name name_term sort"},
    {"qeva_space_floors", "floors", "building code name name_term no sort"},
    {"qeva_space_room_types", "room_types", "hotel code name name_term"},
    {"qeva_space_rooms", "rooms", "floor room_type kind code name name_term no alias sort"},
    {"qeva_space_areas", "areas", "room code name name_term sort"},
    {"qeva_space_room_virtuals", "room_virtuals", "room primary_room members"},
    {"qeva_device_network_devices", "network_devices",
     "device_id_int device_id_hex host_number serial_number source type comm_type model mac lifecycle locked "
     "protocol_version firmware_version config_version launcher_version"},
    {"qeva_device_deployments", "deployments", "device room area room_type deployed_at"},
    {"qeva_config_templates", "templates", "hotel room_type code name name_term revision"},
    {"qeva_config_loop_types", "loop_types", "hotel namespace code name name_term en_name sort"},
    {"qeva_config_loop_templates", "loop_templates",
     "template parent loop_type node_kind key name name_term en_name tw_name address outlet power type_raw "
     "subtype_raw source_type_raw sort app_visible wechat_visible"},
    {"qeva_config_channels", "channels", "template code name name_term sort"},
    {"qeva_config_air_definitions", "air_definitions",
     "template loop_type modal_type_id_raw modal_type_name customer_name en_name sort"},
    {"qeva_config_scenes", "scenes", "template hotel room_type name name_term en_name tw_name group_address type_raw sort"},
    {"qeva_config_scene_actions", "scene_actions",
     "scene loop sort status_raw brightness modal_id_raw current_temp setting_temp fan_speed mode valve"},
}};

constexpr std::string_view kCommonWords = "status ver sync_ver deleted_at";

struct Reference {
  std::string_view entity;
  std::string_view field;
  std::string_view target;
  bool optional;
};
constexpr std::array<Reference, 15> kReferences{{
    {"buildings", "hotel", "hotels", false},
    {"floors", "building", "buildings", false},
    {"room_types", "hotel", "hotels", false},
    {"rooms", "floor", "floors", false},
    {"rooms", "room_type", "room_types", true},
    {"areas", "room", "rooms", false},
    {"deployments", "device", "network_devices", false},
    {"deployments", "room", "rooms", false},
    {"deployments", "room_type", "room_types", true},
    {"deployments", "area", "areas", true},
    {"templates", "hotel", "hotels", false},
    {"templates", "room_type", "room_types", false},
    {"loop_templates", "loop_type", "loop_types", true},
    {"loop_templates", "parent", "loop_templates", true},
    {"scene_actions", "loop", "loop_templates", false},
}};

constexpr size_t kKeysetPage = 256;

// Columns the build reads besides id, status, deleted_at and the reference fields of kReferences:
// the members' template or scene, and the device identity.
struct FactWords {
  std::string_view prefix;
  std::string_view words;
};
constexpr std::array<FactWords, 6> kFactWords{{
    {"network_devices", "device_id_int device_id_hex"},
    {"loop_templates", "template"},
    {"channels", "template"},
    {"air_definitions", "template"},
    {"scenes", "template"},
    {"scene_actions", "scene"},
}};

using Text = rc::EntryText;

std::vector<std::string_view> splitWords(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    size_t j = s.find(' ', i);
    if (j == std::string_view::npos) j = s.size();
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

std::string col(std::string_view prefix, std::string_view word) { return fmt::format("{}_{}", prefix, word); }

const CatalogRows& rowsOf(const CatalogSet& kept, std::string_view prefix) {
  static const CatalogRows none;
  auto it = kept.find(prefix);
  return it == kept.end() ? none : it->second;
}

// The text of a row value as catalogString gives it, without a copy when the value is a text (as
// ids, references and states are); other values are printed into the object itself.
class RowText {
 public:
  RowText(const CatalogRow& row, std::string_view column) {
    const auto* v = row.if_contains(column);
    if (v == nullptr || v->is_null()) return;
    if (v->is_string()) {
      view_ = v->get_string();
      return;
    }
    own_ = kiln::db::PrintedForm(*v);
    view_ = own_;
  }
  RowText(const RowText&) = delete;
  RowText& operator=(const RowText&) = delete;

  std::string_view view() const { return view_; }
  bool operator==(std::string_view other) const { return view_ == other; }
  bool operator==(const RowText& other) const { return view_ == other.view_; }

 private:
  std::string own_;
  std::string_view view_;
};

CatalogRows rowsWith(std::vector<CatalogRow> rows, std::vector<Text> texts) {
  CatalogRows out;
  out.rows = std::move(rows);
  out.texts = std::move(texts);
  return out;
}

bool gone(const CatalogRow& row, std::string_view deletedAt) {
  for (const auto& member : row) {
    const std::string_view key = member.key();
    if (key.size() >= 7 && key.substr(key.size() - 7) == "_status" && RowText(row, key) == "archived") {
      return true;
    }
  }
  return !RowText(row, deletedAt).view().empty();
}

}  // namespace

std::span<const CatalogTable> runtimeCatalogTables() { return kTables; }

bool IsRuntimeCatalogTable(std::string_view table) {
  for (const auto& t : kTables) {
    if (t.table == table) return true;
  }
  return false;
}

const CatalogRow* CatalogRows::Find(std::string_view id) const {
  const auto below = [](const CatalogRow& row, std::string_view key) { return RowText(row, "id").view() < key; };
  auto it = std::lower_bound(rows.begin(), rows.end(), id, below);
  return it == rows.end() || RowText(*it, "id").view() != id ? nullptr : &*it;
}

std::string catalogString(const CatalogRow& row, std::string_view column) {
  const auto* v = row.if_contains(column);
  if (v == nullptr || v->is_null()) return {};
  if (v->is_string()) return std::string(v->get_string());
  return kiln::db::PrintedForm(*v);
}

Error SetRuntimeCatalogPlan(const Store& s, const RuntimeCatalogPlan& plan) {
  return s.PutMeta(kMetaRuntimeCatalogPlan, plan);
}

Result<std::optional<std::map<std::string, int64_t>>> runtimeCatalogPlan(const Store& s,
                                                                         const upstream::Manifest& manifest) {
  RuntimeCatalogPlan plan;
  if (Error err = s.Meta(kMetaRuntimeCatalogPlan, plan)) {
    if (err.Is(kiln::db::ErrNoRows())) return std::optional<std::map<std::string, int64_t>>();
    return err;
  }
  if (!plan.Blocked && plan.ManifestVersion == manifest.ManifestVersion) {
    return std::move(plan.Targets);  // a plan without a target map checks no targets
  }
  return Error::New("runtime catalog dependency plan not ready");
}

namespace {

// The entry texts of a lean build, written back to back into large blocks: an entry's text is a
// slice of its block, so texts cost no allocation each and the publisher can take the blocks over.
class TextBlocks {
 public:
  static constexpr size_t kBlock = 4194304;

  // A copy of `text` at the end of the current block (a new block when it does not fit). A block
  // is never grown past what it reserved, so earlier slices stay where they are.
  Text Add(std::string_view text) {
    if (!block_ || block_->capacity() - block_->size() < text.size()) {
      block_ = std::make_shared<std::string>();
      block_->reserve(std::max(kBlock, text.size()));
    }
    const size_t offset = block_->size();
    block_->append(text);
    return Text(block_, offset, text.size());
  }

  // Ends the table: the part-filled last block is replaced by an exact copy, and the texts in it
  // are moved over, so no reserved but unused space outlives the table's read.
  void Finish(std::vector<Text>& texts) {
    if (!block_) return;
    auto exact = std::make_shared<const std::string>(*block_);
    for (Text& t : texts) {
      if (t.Block() == block_) t = Text(exact, t.Offset(), t.size());
    }
    block_.reset();
  }

 private:
  std::shared_ptr<std::string> block_;
};

// How a table is read: every column into the row, or only the columns the build checks with each
// row's entry text written straight from the column values (no row object of all columns).
struct TableRead {
  bool lean = false;
  std::vector<Text>* texts = nullptr;  // lean: one entry text per row, in row order
  TextBlocks* blocks = nullptr;        // lean: where the texts are written
};

bool isFact(const CatalogTable& t, std::string_view column) {
  if (column == "id") return true;
  for (std::string_view w : {std::string_view("status"), std::string_view("deleted_at")}) {
    if (column == col(t.prefix, w)) return true;
  }
  for (const auto& ref : kReferences) {
    if (ref.entity == t.prefix && column == col(t.prefix, ref.field)) return true;
  }
  for (const auto& f : kFactWords) {
    if (f.prefix != t.prefix) continue;
    for (auto w : splitWords(f.words)) {
      if (column == col(t.prefix, w)) return true;
    }
  }
  return false;
}

// A decoded column value as a JSON value allocated from `storage`, as ToJSON types it.
boost::json::value jsonOf(const kiln::db::Value& v, const boost::json::storage_ptr& storage) {
  using Kind = kiln::db::Value::Kind;
  switch (v.kind()) {
    case Kind::kNull:
      return boost::json::value(nullptr, storage);
    case Kind::kBool:
      return boost::json::value(*v.As<bool>(), storage);
    case Kind::kInt:
      return boost::json::value(*v.As<int64_t>(), storage);
    case Kind::kDouble:
      return boost::json::value(*v.As<double>(), storage);
    case Kind::kText:
      return boost::json::value(boost::json::string_view(*v.As<std::string>()), storage);
    default:
      return boost::json::value(kiln::db::ToJSON(v), storage);
  }
}

// Appends the JSON text of a decoded column value: the bytes the writer gives its ToJSON form
// with sorted keys, written straight from the value for the scalar kinds.
Error appendJson(std::string& out, const kiln::db::Value& v) {
  using Kind = kiln::db::Value::Kind;
  switch (v.kind()) {
    case Kind::kNull:
      out.append("null");
      return {};
    case Kind::kBool:
      out.append(*v.As<bool>() ? "true" : "false");
      return {};
    case Kind::kInt:
      kiln::json::AppendInt(out, *v.As<int64_t>());
      return {};
    case Kind::kDouble:
      return kiln::json::AppendDouble(out, *v.As<double>());
    case Kind::kText:
      kiln::json::AppendString(out, *v.As<std::string>());
      return {};
    case Kind::kDateTime:
      kiln::json::AppendString(out, v.As<kiln::db::DateTime>()->String());
      return {};
    default:
      return kiln::json::AppendValue(out, kiln::db::ToJSON(v), kiln::json::KeyOrder::kSorted);
  }
}

Error readTable(const Store& s, const CatalogTable& t, const boost::json::storage_ptr& storage, const TableRead& how,
                std::vector<CatalogRow>& out) {
  const kiln::db::Db& db = s.CatalogReader() ? *s.CatalogReader() : s.App();
  auto coll = kiln::db::FindCollectionByNameOrId(db, t.table);
  if (!coll.ok()) return coll.error();
  const kiln::db::Collection& c = **coll;

  // Columns and their fields, chosen once: the value of each column goes through its field's
  // preparation so numbers, booleans, dates and JSON come out typed as the framework types them.
  std::vector<std::string> columns{"id"};
  for (auto group : {t.words, kCommonWords}) {
    for (auto w : splitWords(group)) {
      std::string name = col(t.prefix, w);
      if (c.FieldByName(name) != nullptr) columns.push_back(std::move(name));
    }
  }
  std::vector<const kiln::db::Field*> fields;
  std::string select;
  for (const auto& name : columns) {
    fields.push_back(c.FieldByName(name));
    if (!select.empty()) select += ",";
    select += kiln::db::QuoteIdentUnchecked(name);
  }
  // Lean: the row keeps the checked columns; the entry text has every column but deleted_at, keys in
  // byte order as EncodeEntry writes a row object. The text around the values is the same for every
  // row of the table: it is encoded once, the head with the entity and each key with its comma.
  std::vector<bool> keep(columns.size(), true);
  std::vector<size_t> textOrder;
  std::string head;
  std::vector<std::string> keyTexts;
  if (how.lean) {
    const std::string deletedAt = col(t.prefix, "deleted_at");
    for (size_t i = 0; i < columns.size(); ++i) {
      keep[i] = isFact(t, columns[i]);
      if (columns[i] != deletedAt) textOrder.push_back(i);
    }
    std::sort(textOrder.begin(), textOrder.end(), [&](size_t a, size_t b) { return columns[a] < columns[b]; });
    kiln::json::Writer w(head);
    w.BeginObject();
    w.Key("entity");
    w.String(t.table);
    head.append(",\"data\":{");
    for (size_t k = 0; k < textOrder.size(); ++k) {
      std::string key = k == 0 ? std::string() : std::string(",");
      kiln::json::AppendString(key, columns[textOrder[k]]);
      key.push_back(':');
      keyTexts.push_back(std::move(key));
    }
  }
  const size_t kept = static_cast<size_t>(std::count(keep.begin(), keep.end(), true));
  const std::string table = kiln::db::QuoteIdentUnchecked(c.name);
  // Byte order on id whatever collation the column declares, so keyset pages never skip a row.
  const std::string first =
      fmt::format("SELECT {} FROM {} ORDER BY \"id\" COLLATE BINARY LIMIT {}", select, table, kKeysetPage);
  const std::string next = fmt::format(
      "SELECT {} FROM {} WHERE \"id\" COLLATE BINARY > {{:last}} ORDER BY \"id\" COLLATE BINARY LIMIT {}", select,
      table, kKeysetPage);

  // The columns are decoded in place from the statement into values reused row after row (plain texts
  // are read where they are); only the kept columns become JSON values of the row, and the entry text
  // is written from the values.
  std::vector<kiln::db::Value> values(columns.size());
  // A text column of a field that stores plain text is its value as it stands: it is used in place
  // from the statement, without a copy into the value (what DecodeColumn would make of it).
  std::vector<char> storesPlain(columns.size());
  for (size_t i = 0; i < columns.size(); ++i) storesPlain[i] = fields[i] != nullptr && fields[i]->StoresPlainText();
  std::vector<char> inPlace(columns.size());
  std::vector<std::string_view> plain(columns.size());
  std::string text;
  std::optional<std::string> last;
  for (;;) {
    auto q = db.NewQuery(last ? next : first);
    if (last) q.Bind("last", *last);
    size_t n = 0;
    Error err = q.EachView([&](const kiln::db::RowView& row) -> Error {
      ++n;
      for (size_t i = 0; i < columns.size(); ++i) {
        inPlace[i] = 0;
        if (storesPlain[i]) {
          const kiln::db::ColumnView cv = row.At(i);
          if (cv.kind() == kiln::db::SqlValue::Kind::kText) {
            plain[i] = *cv.TextPtr();
            inPlace[i] = 1;
            continue;
          }
        }
        if (fields[i] != nullptr) {
          if (Error err = kiln::db::DecodeColumn(*fields[i], row, i, values[i])) return err;
          continue;
        }
        const kiln::db::ColumnView cv = row.At(i);
        switch (cv.kind()) {
          case kiln::db::SqlValue::Kind::kNull:
            values[i] = kiln::db::Value();
            break;
          case kiln::db::SqlValue::Kind::kInt:
            values[i] = kiln::db::Value(cv.AsInt());
            break;
          case kiln::db::SqlValue::Kind::kDouble:
            values[i] = kiln::db::Value(cv.AsDouble());
            break;
          case kiln::db::SqlValue::Kind::kText:
            values[i].SetText(*cv.TextPtr());
            break;
        }
      }
      CatalogRow r(storage);
      r.reserve(kept);
      for (size_t i = 0; i < columns.size(); ++i) {
        if (!keep[i]) continue;
        if (inPlace[i]) {
          r.emplace(columns[i], boost::json::value(boost::json::string_view(plain[i]), storage));
        } else {
          r.emplace(columns[i], jsonOf(values[i], storage));
        }
      }
      if (how.lean) {
        text.assign(head);
        for (size_t k = 0; k < textOrder.size(); ++k) {
          const size_t i = textOrder[k];
          text.append(keyTexts[k]);
          if (inPlace[i]) {
            kiln::json::AppendString(text, plain[i]);
          } else if (Error err = appendJson(text, values[i])) {
            return err;
          }
        }
        text.append("}}");
        how.texts->push_back(how.blocks->Add(text));
      }
      if (inPlace[0]) {
        last = std::string(plain[0]);
      } else {
        const auto* id = values[0].As<std::string>();
        last = id != nullptr ? *id : values[0].IsNull() ? std::string() : kiln::db::PrintedForm(values[0]);
      }
      out.push_back(std::move(r));
      return {};
    });
    if (err) return err;
    if (n < kKeysetPage) break;
  }
  if (how.lean) how.blocks->Finish(*how.texts);
  return {};
}

}  // namespace

Result<std::vector<CatalogRow>> catalogRows(const Store& s, const CatalogTable& t,
                                            const boost::json::storage_ptr& storage) {
  std::vector<CatalogRow> out;
  if (Error err = readTable(s, t, storage, {}, out)) return err;
  return out;
}

Error validateCatalog(const CatalogSet& kept) {
  for (const auto& ref : kReferences) {
    const CatalogRows& targets = rowsOf(kept, ref.target);
    const std::string column = col(ref.entity, ref.field);
    for (const auto& row : rowsOf(kept, ref.entity).rows) {
      const RowText value(row, column);
      if (value.view().empty() && ref.optional) continue;
      if (targets.Find(value.view()) == nullptr) {
        return Error::New(fmt::format("catalog reference invalid: {}.{}", ref.entity, ref.field));
      }
    }
  }

  std::unordered_set<int64_t> devices;
  for (const auto& row : rowsOf(kept, "network_devices").rows) {
    auto n = number(row.if_contains("network_devices_device_id_int"));
    if (!n.ok() || *n < 1 || *n > 4294967295LL || !devices.insert(*n).second ||
        RowText(row, "network_devices_device_id_hex") != fmt::format("{:08X}", *n)) {
      return Error::New("catalog device identity invalid or duplicated");
    }
  }

  std::unordered_set<std::string> deployed;
  for (const auto& row : rowsOf(kept, "deployments").rows) {
    if (!deployed.emplace(RowText(row, "deployments_device").view()).second) {
      return Error::New("catalog duplicate active deployment");
    }
  }

  const CatalogRows& roomTypes = rowsOf(kept, "room_types");
  std::unordered_set<std::string> published;
  for (const auto& row : rowsOf(kept, "templates").rows) {
    const RowText roomType(row, "templates_room_type");
    const CatalogRow* rt = roomTypes.Find(roomType.view());
    if (!published.emplace(roomType.view()).second || rt == nullptr ||
        RowText(*rt, "room_types_hotel") != RowText(row, "templates_hotel")) {
      return Error::New("catalog published configuration ambiguous or hotel mismatch");
    }
  }

  const CatalogRows& loops = rowsOf(kept, "loop_templates");
  for (const auto& row : loops.rows) {
    const RowText parent(row, "loop_templates_parent");
    if (parent.view().empty()) continue;
    const CatalogRow* p = loops.Find(parent.view());
    if (p == nullptr || RowText(*p, "loop_templates_template") != RowText(row, "loop_templates_template")) {
      return Error::New("catalog loop parent belongs to another revision");
    }
  }

  const CatalogRows& scenes = rowsOf(kept, "scenes");
  for (const auto& row : rowsOf(kept, "scene_actions").rows) {
    const CatalogRow* scene = scenes.Find(RowText(row, "scene_actions_scene").view());
    const CatalogRow* loop = loops.Find(RowText(row, "scene_actions_loop").view());
    if (scene == nullptr || loop == nullptr ||
        RowText(*scene, "scenes_template") != RowText(*loop, "loop_templates_template")) {
      return Error::New("catalog scene action belongs to another revision");
    }
  }
  return {};
}

Result<rc::View> RuntimeCatalog(const Store& s, const rc::View* current, const RuntimeCatalogOptions& opts) {
  if (s.App().IsTransactional() || s.App().IsReadSnapshot()) {
    return Error::New("runtime catalog requires a standalone read snapshot");
  }
  auto snap = s.App().BeginReadSnapshot();
  if (!snap.ok()) return snap.error();
  const Store r = s.WithCatalogReader(snap->db());

  upstream::Manifest manifest;
  if (Error err = r.Meta(kMetaManifest, manifest)) return err;
  auto targets = runtimeCatalogPlan(r, manifest);
  if (!targets.ok()) return targets.error();

  rc::View view;
  view.SourceInstance = manifest.SourceInstance;
  view.SourceGeneration = manifest.SourceGeneration;
  view.ManifestVersion = manifest.ManifestVersion;
  view.TerminalID = manifest.TerminalID;
  view.AppCode = manifest.AppCode;
  view.TableVersions.emplace();
  for (const auto& t : kTables) {
    bool assigned = false;
    for (const auto& mt : manifest.Tables) assigned = assigned || mt.Collection == t.table;
    if (!assigned) return Error::New(fmt::format("catalog table not assigned: {}", t.table));
    auto st = r.ExistingState(t.table);
    if (!st.ok() && !st.error().Is(kiln::db::ErrNoRows())) return st.error();
    if (!st.ok() || st->Status != kStatusReady || st->Applied != st->Target) {
      return Error::New(fmt::format("catalog table not ready: {}", t.table));
    }
    (*view.TableVersions)[std::string(t.table)] = st->Applied;
    if (*targets) {
      auto it = (*targets)->find(std::string(t.table));
      if (it == (*targets)->end() || st->Applied < it->second) {
        return Error::New(fmt::format("catalog dependency target not reached: {}", t.table));
      }
    }
  }

  if (current != nullptr) {
    rc::View probe = view;
    if (probe.SourceGeneration >= current->SourceGeneration) probe.SourceGeneration = current->SourceGeneration;
    if (rc::SameIdentity(probe, *current)) {
      rc::View same = *current;
      same.Entries.clear();
      return same;
    }
  }

  // Read every table, then sort rows into kept and gone. The rows of a table share one arena: they
  // are allocated packed, moved (never copied) into the entries, and the arena goes back at once
  // when the last row of the table is released. A lean build keeps only the checked columns of a
  // row and its entry text, written as the row was read; its entries keep only the id, so each
  // table's arena goes back as soon as its entries are made.
  const bool lean = opts.lean;
  CatalogSet kept;
  std::unordered_map<std::string, CatalogRow> goneRoomTypes;
  for (const auto& t : kTables) {
    std::vector<CatalogRow> rows;
    std::vector<Text> texts;
    TextBlocks blocks;
    const boost::json::storage_ptr arena = boost::json::make_shared_resource<boost::json::monotonic_resource>();
    if (Error err = readTable(r, t, arena, {lean, &texts, &blocks}, rows)) return err;
    if (opts.stats != nullptr) {
      opts.stats->tablePages += static_cast<int64_t>(rows.size() / kKeysetPage + 1);
      opts.stats->rows += static_cast<int64_t>(rows.size());
    }
    if (opts.afterTable) opts.afterTable(t.table);
    std::vector<CatalogRow> live;
    std::vector<Text> liveTexts;
    live.reserve(rows.size());
    const std::string status = col(t.prefix, "status");
    const std::string deletedAt = col(t.prefix, "deleted_at");
    for (size_t i = 0; i < rows.size(); ++i) {
      auto& row = rows[i];
      if (gone(row, deletedAt)) {
        if (t.prefix == "room_types") goneRoomTypes.emplace(catalogString(row, "id"), std::move(row));
        continue;
      }
      if (t.prefix == "deployments" && RowText(row, status) != "active") continue;
      if (t.prefix == "templates" && RowText(row, status) != "published") continue;
      live.push_back(std::move(row));
      if (lean) liveTexts.push_back(std::move(texts[i]));
    }
    kept.emplace(std::string(t.prefix), rowsWith(std::move(live), std::move(liveTexts)));
  }

  // Keeps the rows of `from` that `pick` accepts, with their texts.
  auto keepRows = [&](std::string_view prefix, const std::function<bool(const CatalogRow&)>& pick) {
    CatalogRows& from = kept[std::string(prefix)];
    std::vector<CatalogRow> rows;
    std::vector<Text> texts;
    for (size_t i = 0; i < from.rows.size(); ++i) {
      if (!pick(from.rows[i])) continue;
      rows.push_back(std::move(from.rows[i]));
      if (lean) texts.push_back(std::move(from.texts[i]));
    }
    from = rowsWith(std::move(rows), std::move(texts));
  };

  // Published templates whose room type is gone: dropped when the room type was of the same
  // hotel; a room type of another hotel means the configuration is inconsistent.
  bool mismatch = false;
  keepRows("templates", [&](const CatalogRow& row) {
    auto it = goneRoomTypes.find(catalogString(row, "templates_room_type"));
    if (it == goneRoomTypes.end()) return true;
    if (catalogString(it->second, "room_types_hotel") != catalogString(row, "templates_hotel")) mismatch = true;
    return false;
  });
  if (mismatch) return Error::New("catalog published configuration ambiguous or hotel mismatch");

  // Members of the kept templates only, and only active ones.
  auto keepMembers = [&](std::string_view prefix, std::string_view parentColumn, const CatalogRows& parents) {
    const std::string parent = col(prefix, parentColumn);
    const std::string status = col(prefix, "status");
    keepRows(prefix, [&](const CatalogRow& row) {
      return parents.Find(RowText(row, parent).view()) != nullptr && RowText(row, status) == "active";
    });
  };
  const CatalogRows& templates = kept["templates"];
  for (std::string_view prefix : {"loop_templates", "channels", "air_definitions", "scenes"}) {
    keepMembers(prefix, "template", templates);
  }
  keepMembers("scene_actions", "scene", kept["scenes"]);

  if (Error err = validateCatalog(kept)) return err;

  size_t entries = 0;
  for (const auto& [prefix, rows] : kept) entries += rows.rows.size();
  view.Entries.reserve(entries);
  const boost::json::storage_ptr ids =
      lean ? boost::json::make_shared_resource<boost::json::monotonic_resource>() : boost::json::storage_ptr();
  for (const auto& t : kTables) {
    const std::string deletedAt = col(t.prefix, "deleted_at");
    CatalogRows& rows = kept[std::string(t.prefix)];
    for (size_t i = 0; i < rows.rows.size(); ++i) {
      CatalogRow& row = rows.rows[i];
      if (lean) {
        rc::Entry e{std::string(t.table), CatalogRow(ids), std::move(rows.texts[i])};
        e.Data.emplace("id", row.at("id"));
        view.Entries.push_back(std::move(e));
        continue;
      }
      row.erase(deletedAt);
      rc::Entry e{std::string(t.table), std::move(row), {}};  // the row keeps its table's arena
      auto text = rc::EncodeEntry(e);
      if (!text.ok()) return text.error();
      e.Encoded = Text::Own(std::move(*text));
      view.Entries.push_back(std::move(e));
    }
    rows = CatalogRows{};
  }
  if (Error err = snap->Commit()) return err;
  return view;
}

}  // namespace slot::store
