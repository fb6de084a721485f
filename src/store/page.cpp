#include <fmt/format.h>

#include <boost/json/serialize.hpp>
#include <chrono>
#include <unordered_map>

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
  static const Error e = Error::New("同步记录缺少id或sync_version", kiln::ErrorKind::kInvalid);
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
  std::string selectColumns;   // quoted columns in field order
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
    p.selectColumns += db::QuoteIdentUnchecked(f.name);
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
    auto plan = makePlan(*coll);
    if (!plan.ok()) return plan.error();
    const Plan& p = *plan;
    const size_t n = p.fields.size();

    // One read of every existing row the page names.
    json::array ids;
    ids.reserve(records.size());
    for (const auto& rec : records) {
      std::string id = recordId(rec);
      if (id.empty()) return errBadRecord();
      ids.emplace_back(id);
    }
    std::unordered_map<std::string, std::vector<db::SqlValue>> existing;
    if (!ids.empty()) {
      Error readErr =
          tx.NewQuery(fmt::format("SELECT {} FROM {} WHERE \"id\" IN (SELECT value FROM json_each({{:ids}}))",
                                  p.selectColumns, p.table))
              .Bind("ids", json::serialize(ids))
              .Each([&](const db::Row& row) -> Error {
                std::vector<db::SqlValue> vals(n);
                for (size_t i = 0; i < n && i < row.size(); ++i) vals[i] = row.At(i);
                std::string id = vals[p.idIndex].AsText();
                existing.emplace(std::move(id), std::move(vals));
                return {};
              });
      if (readErr) return kiln::Wrap(fmt::format("批量读取QEVA Collection {}现有记录", table), readErr);
    }
    readAt = Clock::now();

    for (const auto& rec : records) {
      std::string id = recordId(rec);
      if (id.empty()) return errBadRecord();
      auto version = number(rec.if_contains("sync_version"));
      if (!version.ok()) return errBadRecord();

      auto found = existing.find(id);
      const bool isNew = found == existing.end();
      if (!isNew && *version < found->second[p.versionIndex].AsInt()) {
        ++stats.skipped;
        continue;
      }
      std::vector<db::SqlValue> next;
      if (isNew) {
        next.reserve(n);
        next = p.empty;
      } else {
        next = found->second;
      }
      for (const auto& kv : rec) {
        if (excludedKey(kv.key())) continue;
        auto idx = p.byName.find(kv.key());
        if (idx == p.byName.end()) continue;
        auto v = detail::columnValue(*p.fields[idx->second], kv.value());
        if (!v.ok()) return kiln::Wrap(fmt::format("序列化同步记录 {}/{}", table, id), v.error());
        next[idx->second] = std::move(*v);
      }
      next[p.idIndex] = id;
      next[p.versionIndex] = *version;

      db::ColumnValues columns;
      Error wrote;
      if (isNew) {
        columns.reserve(n);
        for (size_t i = 0; i < n; ++i) columns.emplace_back(p.fields[i]->name, next[i]);
        wrote = db::InsertRow(tx, *p.coll, columns);
      } else {
        for (size_t i = 0; i < n; ++i) {
          if (i == p.idIndex || detail::sameColumnValue(*p.fields[i], found->second[i], next[i])) continue;
          columns.emplace_back(p.fields[i]->name, next[i]);
        }
        if (columns.empty()) {
          ++stats.skipped;
          continue;
        }
        wrote = db::UpdateRow(tx, *p.coll, id, columns);
      }
      if (wrote) return kiln::Wrap(fmt::format("写入同步记录 {}/{}", table, id), wrote);
      ++stats.written;
      existing.insert_or_assign(std::move(id), std::move(next));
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
