#include <fmt/format.h>

#include <boost/json/serialize.hpp>
#include <algorithm>
#include <chrono>
#include <unordered_map>
#include <unordered_set>

#include "kiln/core/log.h"
#include "kiln/db/collections.h"
#include "kiln/db/query.h"
#include "kiln/db/records.h"
#include "kiln/db/value.h"
#include "store/columns.h"
#include "store/own_tables.h"
#include "store/rows.h"
#include "store/store.h"
#include "store/values.h"

namespace slot::store {

namespace json = boost::json;
using Clock = std::chrono::steady_clock;

namespace {

const Error& errBadRecord() {
  static const Error& e = Error::Immortal("同步记录缺少id或sync_version", kiln::ErrorKind::kInvalid);
  return e;
}

// The record's id as text; empty when missing, null or blank.
std::string recordId(const json::object& rec) {
  const json::value* id = rec.if_contains("id");
  if (id == nullptr || id->is_null()) return {};
  return db::PrintedForm(*id);
}

bool excludedKey(std::string_view key) {
  return key == "sync_version" || key == "collectionId" || key == "collectionName" || key == "expand";
}

// What one page application needs to know about the collection, computed once per page.
struct Plan {
  db::CollectionPtr coll;
  std::vector<const db::Field*> fields;  // in field order; `id` among them
  std::vector<db::SqlValue> empty;       // the columns of a new row before the record is copied
  std::unordered_map<std::string_view, size_t> byName;
  size_t idIndex = 0;
  size_t versionIndex = 0;
  std::string table;           // quoted table name
  std::string selectColumns;   // quoted columns of table alias t, in field order
};

Result<Plan> makePlan(const db::CollectionPtr& coll) {
  Plan p;
  p.coll = coll;
  p.table = db::QuoteIdentUnchecked(coll->name);
  bool haveVersion = false;
  bool haveId = false;
  for (const auto& f : coll->fields) {
    const size_t i = p.fields.size();
    p.fields.push_back(&f);
    p.empty.push_back(detail::emptyColumnValue(f));
    p.byName.emplace(f.name, i);
    if (f.name == "id") {
      p.idIndex = i;
      haveId = true;
    }
    if (!haveVersion && f.name.size() >= 9 && f.name.compare(f.name.size() - 9, 9, "_sync_ver") == 0) {
      p.versionIndex = i;
      haveVersion = true;
    }
    if (i > 0) p.selectColumns += ",";
    p.selectColumns += "t." + db::QuoteIdentUnchecked(f.name);
  }
  if (!haveVersion) return Error::New(fmt::format("QEVA Collection {}缺少同步版本字段", coll->name));
  if (!haveId) return Error::New(fmt::format("QEVA Collection {} has no id field", coll->name));
  return p;
}

// Whole milliseconds of one stage; -1 when the stage did not run.
int64_t stageMs(std::optional<Clock::time_point> from, std::optional<Clock::time_point> to) {
  if (!from || !to) return -1;
  return std::chrono::duration_cast<std::chrono::milliseconds>(*to - *from).count();
}

// The page's ids as a JSON array, each once (in page order), so every existing row is read once.
std::string distinctIds(const std::vector<std::string>& ids) {
  std::unordered_set<std::string_view> seen;
  seen.reserve(ids.size());
  json::array list;
  list.reserve(ids.size());
  for (const auto& id : ids) {
    if (seen.insert(id).second) list.emplace_back(id);
  }
  return json::serialize(list);
}

// The field index of each key of a record. The records of a page come from one producer and list
// their keys in the same order, so the index learned for a key position is checked with one
// comparison before the names are looked up.
class KeyFields {
 public:
  static constexpr size_t kNone = std::string_view::npos;  // not a column the page writes

  explicit KeyFields(const Plan& p) : p_(p) {}
  size_t Find(size_t pos, std::string_view key) {
    if (pos < slots_.size() && slots_[pos].key == key) return slots_[pos].index;
    size_t index = kNone;
    if (!excludedKey(key)) {
      auto it = p_.byName.find(key);
      if (it != p_.byName.end()) index = it->second;
    }
    if (pos >= slots_.size()) slots_.resize(pos + 1);
    slots_[pos] = Slot{std::string(key), index};
    return index;
  }

 private:
  struct Slot {
    std::string key;
    size_t index = kNone;
  };
  const Plan& p_;
  std::vector<Slot> slots_;
};

// The columns of an existing row that a record changes, with their new values; `version` and the
// id are not compared here. stored(i) gives the stored value of column i. An error is a record
// value that does not convert for its field.
template <class Stored>
Error changedColumns(const Plan& p, KeyFields& keys, const json::object& rec, const Stored& stored,
                     db::ColumnValues& values, std::vector<size_t>& changed) {
  values.clear();
  changed.clear();
  size_t pos = 0;
  for (const auto& kv : rec) {
    const size_t index = keys.Find(pos++, kv.key());
    if (index == KeyFields::kNone || index == p.idIndex || index == p.versionIndex) continue;
    const db::Field& f = *p.fields[index];
    const db::ColumnView old = stored(index);
    if (detail::sameAsStored(f, old, kv.value())) continue;
    auto v = detail::columnValue(f, kv.value());
    if (!v.ok()) return v.error();
    if (detail::sameColumnValue(f, old, *v)) continue;
    changed.push_back(index);
    values.emplace_back(f.name, std::move(*v));
  }
  return {};
}

}  // namespace

Error Store::ApplyPage(std::string_view table, int64_t target, std::string_view nextCursor, bool complete,
                       std::span<const json::object> records, PageStats* statsOut) const {
  const auto start = Clock::now();
  std::optional<Clock::time_point> bodyAt, readAt, rowsAt, stateAt, completeAt;
  PageStats stats;
  stats.records = static_cast<int64_t>(records.size());

  Error err = app_.RunInTransaction([&](const db::Db& tx) -> Error {
    bodyAt = Clock::now();
    tx.OnComplete([&](const Error&) { completeAt = Clock::now(); });
    struct BodyEnd {
      std::optional<Clock::time_point>& at;
      ~BodyEnd() { at = Clock::now(); }
    } bodyEnd{stateAt};

    auto coll = db::FindCollectionByNameOrId(tx, table);
    if (!coll.ok()) {
      if (coll.error().Is(db::ErrNoRows())) return Error::New(fmt::format("QEVA Collection {}尚未应用结构", table));
      return coll.error();
    }
    // Rows are written raw, so only a collection that the schema application made a mirror may
    // take them; never a local table (sessions, apps, spa) that happens to share the name.
    if (Error err = detail::requireSynced(tx, **coll)) {
      if (err.Is(db::ErrNoRows())) return Error::New(fmt::format("QEVA Collection {}尚未应用结构", table));
      return err;
    }
    auto plan = makePlan(*coll);
    if (!plan.ok()) return plan.error();
    const Plan& p = *plan;
    const size_t n = p.fields.size();
    KeyFields keys(p);

    // One read of every existing row the page names.
    std::vector<std::string> ids;
    ids.reserve(records.size());
    for (const auto& rec : records) {
      std::string id = recordId(rec);
      if (id.empty()) return errBadRecord();
      ids.push_back(std::move(id));
    }
    // Existing rows are compared with their record while they are read, in place. A row whose only
    // record of the page would write nothing (unchanged, or an older version) is settled then;
    // every other existing row is kept as a copy, which the record loop below compares and updates,
    // so later records of the same id see the values written before them.
    std::unordered_map<std::string_view, size_t> firstRecord;  // id -> its first record; npos when several
    firstRecord.reserve(ids.size());
    for (size_t r = 0; r < ids.size(); ++r) {
      auto [it, added] = firstRecord.emplace(ids[r], r);
      if (!added) it->second = std::string_view::npos;
    }
    std::vector<bool> settled(records.size(), false);
    std::unordered_map<std::string_view, std::vector<db::SqlValue>> existing;
    existing.reserve(records.size());
    if (!ids.empty()) {
      db::ColumnValues scratch;
      std::vector<size_t> scratchChanged;
      // Whether the record, the only one of its id in the page, writes nothing to the stored row.
      auto writesNothing = [&](const json::object& rec, const db::RowView& row) {
        auto version = number(rec.if_contains("sync_version"));
        if (!version.ok()) return false;  // refused by the record loop, in page order
        const db::ColumnView storedVersion = row.At(p.versionIndex);
        if (*version < storedVersion.AsInt()) return true;
        const auto storedAt = [&](size_t i) { return row.At(i); };
        if (changedColumns(p, keys, rec, storedAt, scratch, scratchChanged)) return false;
        return scratch.empty() &&
               detail::sameColumnValue(*p.fields[p.versionIndex], storedVersion, db::SqlValue(*version));
      };
      bool badWidth = false;
      // Pages usually name a run of neighbouring ids: when the id range the page spans holds few
      // rows besides the page's own, one scan of that range reads them in index order, which is
      // cheaper than a primary-key lookup per id. Otherwise the page's ids drive the read, one
      // lookup each. Rows of the range that the page does not name are passed over below.
      std::string_view lo = ids.front();
      std::string_view hi = ids.front();
      for (const auto& id : ids) {
        lo = std::min<std::string_view>(lo, id);
        hi = std::max<std::string_view>(hi, id);
      }
      const size_t rangeLimit = 2 * firstRecord.size();
      auto inRange = tx.NewQuery(fmt::format("SELECT count(*) AS n FROM (SELECT 1 FROM {} WHERE \"id\" >= {{:lo}} AND "
                                             "\"id\" <= {{:hi}} LIMIT {{:limit}})",
                                             p.table))
                         .Bind("lo", lo)
                         .Bind("hi", hi)
                         .Bind("limit", static_cast<int64_t>(rangeLimit + 1))
                         .One();
      if (!inRange.ok()) return kiln::Wrap(fmt::format("批量读取QEVA Collection {}现有记录", table), inRange.error());
      const bool scanRange = static_cast<size_t>(inRange->Int("n")) <= rangeLimit;
      db::Query read =
          scanRange
              ? tx.NewQuery(fmt::format("SELECT {} FROM {} AS t WHERE t.\"id\" >= {{:lo}} AND t.\"id\" <= {{:hi}}",
                                        p.selectColumns, p.table))
                    .Bind("lo", lo)
                    .Bind("hi", hi)
              : tx.NewQuery(fmt::format("SELECT {} FROM json_each({{:ids}}) AS j CROSS JOIN {} AS t "
                                        "ON t.\"id\" = j.value",
                                        p.selectColumns, p.table))
                    .Bind("ids", distinctIds(ids));
      Error readErr = read.EachView([&](const db::RowView& row) -> Error {
        if (row.size() != n) {
          badWidth = true;
          return Error::New("column count");
        }
        const db::ColumnView idValue = row.At(p.idIndex);
        const std::string_view* id = idValue.TextPtr();
        if (id == nullptr) return {};
        auto first = firstRecord.find(*id);
        if (first == firstRecord.end()) return {};
        const size_t r = first->second;
        if (r != std::string_view::npos && writesNothing(records[r], row)) {
          settled[r] = true;
          return {};
        }
        std::vector<db::SqlValue> values;
        values.reserve(n);
        for (size_t i = 0; i < n; ++i) values.push_back(row.At(i).Copy());
        existing.emplace(first->first, std::move(values));
        return {};
      });
      if (badWidth) return Error::New(fmt::format("批量读取QEVA Collection {}现有记录: 列数不符", table));
      if (readErr) return kiln::Wrap(fmt::format("批量读取QEVA Collection {}现有记录", table), readErr);
    }
    // A new row is remembered only when a later record of the page has the same id.
    std::unordered_map<std::string_view, int> later;
    if (existing.size() + static_cast<size_t>(std::count(settled.begin(), settled.end(), true)) < ids.size()) {
      later.reserve(ids.size());
      for (const auto& id : ids) ++later[id];
    }
    readAt = Clock::now();

    // Reused for every insert, so column names are not copied per row.
    db::ColumnValues insertColumns;
    insertColumns.reserve(n);
    for (const auto* f : p.fields) insertColumns.emplace_back(f->name, db::SqlValue());
    db::ColumnValues updateColumns;
    std::vector<size_t> changed;

    for (size_t r = 0; r < records.size(); ++r) {
      const json::object& rec = records[r];
      const std::string& id = ids[r];
      auto version = number(rec.if_contains("sync_version"));
      if (!version.ok()) return errBadRecord();
      const db::SqlValue versionValue(*version);
      if (!later.empty()) --later[id];
      if (settled[r]) {
        ++stats.skipped;
        continue;
      }

      auto found = existing.find(id);
      if (found == existing.end()) {
        for (size_t i = 0; i < n; ++i) insertColumns[i].second = p.empty[i];
        for (const auto& kv : rec) {
          if (excludedKey(kv.key())) continue;
          auto idx = p.byName.find(kv.key());
          if (idx == p.byName.end()) continue;
          auto v = detail::columnValue(*p.fields[idx->second], kv.value());
          if (!v.ok()) return kiln::Wrap(fmt::format("序列化同步记录 {}/{}", table, id), v.error());
          insertColumns[idx->second].second = std::move(*v);
        }
        insertColumns[p.idIndex].second = id;
        insertColumns[p.versionIndex].second = versionValue;
        if (Error wrote = db::InsertRow(tx, *p.coll, insertColumns)) {
          return kiln::Wrap(fmt::format("写入同步记录 {}/{}", table, id), wrote);
        }
        ++stats.written;
        if (!later.empty() && later[id] > 0) {
          std::vector<db::SqlValue> values;
          values.reserve(n);
          for (auto& cv : insertColumns) values.push_back(std::move(cv.second));
          existing.emplace(id, std::move(values));
        }
        continue;
      }

      std::vector<db::SqlValue>& current = found->second;
      if (*version < current[p.versionIndex].AsInt()) {
        ++stats.skipped;
        continue;
      }
      // Only the columns whose value differs from the stored one are written.
      if (Error bad = changedColumns(p, keys, rec, [&](size_t i) { return db::ColumnView(current[i]); },
                                     updateColumns, changed)) {
        return kiln::Wrap(fmt::format("序列化同步记录 {}/{}", table, id), bad);
      }
      if (!detail::sameColumnValue(*p.fields[p.versionIndex], current[p.versionIndex], versionValue)) {
        changed.push_back(p.versionIndex);
        updateColumns.emplace_back(p.fields[p.versionIndex]->name, versionValue);
      }
      if (updateColumns.empty()) {
        ++stats.skipped;
        continue;
      }
      if (Error wrote = db::UpdateRow(tx, *p.coll, id, updateColumns)) {
        return kiln::Wrap(fmt::format("写入同步记录 {}/{}", table, id), wrote);
      }
      ++stats.written;
      for (size_t i = 0; i < changed.size(); ++i) current[changed[i]] = std::move(updateColumns[i].second);
    }
    rowsAt = Clock::now();

    auto row = detail::findOwnRow(tx, kTableStates, kStateTable, table);
    if (!row.ok()) return row.error();
    detail::OwnRow upd;
    upd.id = row->id;
    upd.isNew = false;
    upd.values.emplace(std::string(kStateTarget), target);
    upd.values.emplace(std::string(kStateCursor), complete ? std::string_view() : nextCursor);
    upd.values.emplace(std::string(kStateStatus), complete ? kStatusReady : kStatusSyncing);
    upd.values.emplace(std::string(kStateLastError), "");
    if (complete) {
      upd.values.emplace(std::string(kStateApplied), target);
      upd.values.emplace(std::string(kStateLastSync), detail::formatDate(kiln::Now()));
    }
    return detail::saveOwnRow(tx, kTableStates, upd);
  });

  const auto end = Clock::now();
  if (end - start >= std::chrono::seconds(1)) {
    kiln::log::Info("同步写入阶段耗时", {{"table", table},
                                         {"records", stats.records},
                                         {"written", stats.written},
                                         {"skipped", stats.skipped},
                                         {"wait_ms", stageMs(start, bodyAt)},
                                         {"read_ms", stageMs(bodyAt, readAt)},
                                         {"rows_ms", stageMs(readAt, rowsAt)},
                                         {"state_ms", stageMs(rowsAt ? rowsAt : readAt, stateAt)},
                                         {"commit_ms", stageMs(stateAt, completeAt)},
                                         {"after_commit_ms", stageMs(completeAt, end)},
                                         {"failed", static_cast<bool>(err)}});
  }
  if (statsOut != nullptr) *statsOut = stats;
  return err;
}

}  // namespace slot::store
