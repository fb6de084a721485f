#include <fmt/format.h>

#include <boost/json/serialize.hpp>
#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "kiln/core/log.h"
#include "kiln/db/collections.h"
#include "kiln/db/query.h"
#include "kiln/db/records.h"
#include "kiln/db/value.h"
#include "store/columns.h"
#include "store/own_tables.h"
#include "store/page.h"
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

// One member of the page's records. Records of a page come from one producer and list their keys
// in the same order, so the member is looked for first where the previous record had it.
class Member {
 public:
  explicit Member(std::string_view key) : key_(key) {}
  const json::value* In(const json::object& rec) {
    if (pos_ < rec.size()) {
      const json::key_value_pair& kv = rec.begin()[pos_];
      if (kv.key() == key_) return &kv.value();
    }
    auto it = rec.find(key_);
    if (it == rec.end()) return nullptr;
    pos_ = static_cast<size_t>(it - rec.begin());
    return &it->value();
  }

 private:
  std::string_view key_;
  size_t pos_ = 0;
};

// The record's id as text; empty when missing, null or blank.
std::string recordId(const json::value* id) {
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
  std::vector<detail::StoredForm> forms;  // how each field's stored value is compared with a record's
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
    p.forms.emplace_back(f);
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
    if (pos < slots_.size() && sameKey(slots_[pos].key, key)) return slots_[pos].index;
    return learn(pos, key);
  }

 private:
  // Keys are short: compared a word at a time, without a call.
  static bool sameKey(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    size_t i = 0;
    for (; i + 8 <= a.size(); i += 8) {
      uint64_t x = 0;
      uint64_t y = 0;
      std::memcpy(&x, a.data() + i, 8);
      std::memcpy(&y, b.data() + i, 8);
      if (x != y) return false;
    }
    for (; i < a.size(); ++i) {
      if (a[i] != b[i]) return false;
    }
    return true;
  }

  size_t learn(size_t pos, std::string_view key) {
    size_t index = kNone;
    if (!excludedKey(key)) {
      auto it = p_.byName.find(key);
      if (it != p_.byName.end()) index = it->second;
    }
    if (pos >= slots_.size()) slots_.resize(pos + 1);
    slots_[pos] = Slot{std::string(key), index};
    return index;
  }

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
    const db::ColumnView old = stored(index);
    if (p.forms[index].Same(old, kv.value())) continue;
    const db::Field& f = *p.fields[index];
    auto v = detail::columnValue(f, kv.value());
    if (!v.ok()) return v.error();
    if (detail::sameColumnValue(f, old, *v)) continue;
    changed.push_back(index);
    values.emplace_back(f.name, std::move(*v));
  }
  return {};
}

// When each stage of one page application ended, for the timing log of slow pages.
class StageTimer {
 public:
  enum Mark : size_t {
    kStart,      // ApplyPage called
    kBody,       // the transaction began
    kRead,       // the existing rows are read
    kRows,       // every record is applied
    kBodyEnd,    // the transaction body returned, by any path
    kCommitted,  // the transaction ended
    kEnd,        // the transaction call returned
    kMarks
  };

  StageTimer() { Hit(kStart); }
  void Hit(Mark m) { at_[m] = Clock::now(); }
  bool Reached(Mark m) const { return at_[m] != Clock::time_point(); }
  Clock::duration Total() const { return at_[kEnd] - at_[kStart]; }
  // Whole milliseconds between two marks; -1 when either was not reached.
  int64_t Ms(Mark from, Mark to) const {
    if (!Reached(from) || !Reached(to)) return -1;
    return std::chrono::duration_cast<std::chrono::milliseconds>(at_[to] - at_[from]).count();
  }

 private:
  std::array<Clock::time_point, kMarks> at_{};  // the zero time point: not reached
};

// The table's mirrored collection, refused unless the schema application made it a mirror.
Result<Plan> openMirror(const db::Db& tx, std::string_view table) {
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
  return makePlan(*coll);
}

// One page written into its mirrored collection inside the caller's transaction: first the
// existing rows the page names are read (ReadExisting), then each record is applied in page order
// (ApplyRecord).
class PageWriter {
 public:
  PageWriter(const db::Db& tx, const Plan& p, std::string_view table, std::span<const json::object> records,
             PageStats& stats)
      : tx_(tx), p_(p), n_(p.fields.size()), table_(table), records_(records), stats_(stats), keys_(p) {}

  // The page's ids and versions in page order; a record without an id fails the page (one without
  // a valid version fails it in ApplyRecord, in page order).
  Error CollectIds() {
    ids_.reserve(records_.size());
    versions_.reserve(records_.size());
    Member id("id");
    Member version("sync_version");
    for (const auto& rec : records_) {
      std::string text = recordId(id.In(rec));
      if (text.empty()) return errBadRecord();
      if (!ids_.empty() && !(ids_.back() < text)) ascending_ = false;
      ids_.push_back(std::move(text));
      auto v = number(version.In(rec));
      versions_.push_back(v.ok() ? std::optional<int64_t>(*v) : std::nullopt);
    }
    return {};
  }

  // One read of every existing row the page names. Existing rows are compared with their record
  // while they are read, in place. A row whose only record of the page would write nothing
  // (unchanged, or an older version) is settled then; every other existing row is kept as a copy,
  // which ApplyRecord compares and updates, so later records of the same id see the values written
  // before them.
  Error ReadExisting() {
    if (!ascending_) {
      // Ids in ascending order are found by walking them alongside the read; any other page
      // indexes its ids.
      firstRecord_.reserve(ids_.size());
      repeated_.assign(ids_.size(), false);
      for (size_t r = 0; r < ids_.size(); ++r) {
        auto [it, added] = firstRecord_.emplace(ids_[r], r);
        if (!added) repeated_[it->second] = true;
      }
    }
    settled_.assign(records_.size(), false);
    existing_.reserve(records_.size());
    if (!ids_.empty()) {
      auto read = existingRowsQuery();
      if (!read.ok()) return read.error();
      // No query when no row of the page's id range exists: every record is new.
      if (*read) {
        bool badWidth = false;
        Error readErr = (*read)->EachView([&](const db::RowView& row) -> Error {
          if (row.size() != n_) {
            badWidth = true;
            return Error::New("column count");
          }
          takeExisting(row);
          return {};
        });
        if (badWidth) return Error::New(fmt::format("批量读取QEVA Collection {}现有记录: 列数不符", table_));
        if (readErr) return kiln::Wrap(fmt::format("批量读取QEVA Collection {}现有记录", table_), readErr);
      }
    }
    rememberRepeats();
    return {};
  }

  // Writes record r: inserted when its row is new, else only the columns it changes, unless it is
  // settled or older than the row.
  Error ApplyRecord(size_t r) {
    const json::object& rec = records_[r];
    const std::string& id = ids_[r];
    if (!versions_[r]) return errBadRecord();
    const int64_t version = *versions_[r];
    if (!later_.empty()) --later_[id];
    if (settled_[r]) {
      ++stats_.skipped;
      return {};
    }
    const db::SqlValue versionValue(version);
    auto found = existing_.find(id);
    if (found == existing_.end()) return insertRecord(rec, id, versionValue);
    return updateRecord(rec, id, version, versionValue, found->second);
  }

 private:
  // A new row is remembered only when a later record of the page has the same id; ids in
  // ascending order are all different.
  void rememberRepeats() {
    if (ascending_) return;
    if (existing_.size() + static_cast<size_t>(std::count(settled_.begin(), settled_.end(), true)) >= ids_.size()) {
      return;
    }
    later_.reserve(ids_.size());
    for (const auto& id : ids_) ++later_[id];
  }

  // Pages usually name a run of neighbouring ids: when the id range the page spans holds few
  // rows besides the page's own, one scan of that range reads them in index order, which is
  // cheaper than a primary-key lookup per id. Otherwise the page's ids drive the read, one
  // lookup each. Rows of the range that the page does not name are passed over by takeExisting.
  // No query when the range holds no row at all.
  Result<std::optional<db::Query>> existingRowsQuery() const {
    std::string_view lo = ids_.front();
    std::string_view hi = ids_.front();
    for (const auto& id : ids_) {
      lo = std::min<std::string_view>(lo, id);
      hi = std::max<std::string_view>(hi, id);
    }
    const size_t rangeLimit = 2 * (ascending_ ? ids_.size() : firstRecord_.size());
    // Whether the range holds any row, and whether it holds more than rangeLimit: the index is
    // stepped past at most rangeLimit entries, without counting them.
    auto inRange =
        tx_.NewQuery(fmt::format("SELECT EXISTS (SELECT 1 FROM {0} WHERE \"id\" >= {{:lo}} AND \"id\" <= {{:hi}}) AS "
                                 "some, EXISTS (SELECT 1 FROM {0} WHERE \"id\" >= {{:lo}} AND \"id\" <= {{:hi}} "
                                 "ORDER BY \"id\" LIMIT 1 OFFSET {{:limit}}) AS many",
                                 p_.table))
            .Bind("lo", lo)
            .Bind("hi", hi)
            .Bind("limit", static_cast<int64_t>(rangeLimit))
            .One();
    if (!inRange.ok()) return kiln::Wrap(fmt::format("批量读取QEVA Collection {}现有记录", table_), inRange.error());
    if (inRange->Int("some") == 0) return std::optional<db::Query>();
    if (inRange->Int("many") == 0) {
      return std::optional<db::Query>(
          tx_.NewQuery(fmt::format("SELECT {} FROM {} AS t WHERE t.\"id\" >= {{:lo}} AND t.\"id\" <= {{:hi}}",
                                   p_.selectColumns, p_.table))
              .Bind("lo", lo)
              .Bind("hi", hi));
    }
    return std::optional<db::Query>(
        tx_.NewQuery(fmt::format("SELECT {} FROM json_each({{:ids}}) AS j CROSS JOIN {} AS t ON t.\"id\" = j.value",
                                 p_.selectColumns, p_.table))
            .Bind("ids", distinctIds(ids_)));
  }

  // The first record of the page with this id, kNotNamed when the page does not name it.
  static constexpr size_t kNotNamed = std::string_view::npos;
  size_t firstRecordOf(std::string_view id) {
    if (!ascending_) {
      auto it = firstRecord_.find(id);
      return it == firstRecord_.end() ? kNotNamed : it->second;
    }
    // Rows usually come in the order of the page's ids; any other order is searched.
    if (next_ < ids_.size() && ids_[next_] == id) return next_++;
    auto it = std::lower_bound(ids_.begin(), ids_.end(), id,
                               [](const std::string& a, std::string_view b) { return std::string_view(a) < b; });
    if (it == ids_.end() || *it != id) return kNotNamed;
    next_ = static_cast<size_t>(it - ids_.begin()) + 1;
    return next_ - 1;
  }

  // Settles or keeps one existing row that the page names; passes over any other.
  void takeExisting(const db::RowView& row) {
    const db::ColumnView idValue = row.At(p_.idIndex);
    const std::string_view* id = idValue.TextPtr();
    if (id == nullptr) return;
    const size_t r = firstRecordOf(*id);
    if (r == kNotNamed) return;
    const bool namedOnce = ascending_ || !repeated_[r];
    if (namedOnce && writesNothing(r, row)) {
      settled_[r] = true;
      return;
    }
    std::vector<db::SqlValue> values;
    values.reserve(n_);
    for (size_t i = 0; i < n_; ++i) values.push_back(row.At(i).Copy());
    existing_.emplace(ids_[r], std::move(values));
  }

  // Whether record r, the only one of its id in the page, writes nothing to the stored row.
  bool writesNothing(size_t r, const db::RowView& row) {
    if (!versions_[r]) return false;  // refused by ApplyRecord, in page order
    const int64_t version = *versions_[r];
    const db::ColumnView storedVersion = row.At(p_.versionIndex);
    if (version < storedVersion.AsInt()) return true;
    const auto storedAt = [&](size_t i) { return row.At(i); };
    if (changedColumns(p_, keys_, records_[r], storedAt, updateColumns_, changed_)) return false;
    return updateColumns_.empty() &&
           detail::sameColumnValue(*p_.fields[p_.versionIndex], storedVersion, db::SqlValue(version));
  }

  Error insertRecord(const json::object& rec, const std::string& id, const db::SqlValue& versionValue) {
    if (insertColumns_.empty()) {
      // Reused for every insert, so column names are not copied per row.
      insertColumns_.reserve(n_);
      for (const auto* f : p_.fields) insertColumns_.emplace_back(f->name, db::SqlValue());
    }
    for (size_t i = 0; i < n_; ++i) insertColumns_[i].second = p_.empty[i];
    size_t pos = 0;
    for (const auto& kv : rec) {
      const size_t index = keys_.Find(pos++, kv.key());
      if (index == KeyFields::kNone) continue;
      auto v = detail::columnValue(*p_.fields[index], kv.value());
      if (!v.ok()) return kiln::Wrap(fmt::format("序列化同步记录 {}/{}", table_, id), v.error());
      insertColumns_[index].second = std::move(*v);
    }
    insertColumns_[p_.idIndex].second = id;
    insertColumns_[p_.versionIndex].second = versionValue;
    if (Error wrote = db::InsertRow(tx_, *p_.coll, insertColumns_)) {
      return kiln::Wrap(fmt::format("写入同步记录 {}/{}", table_, id), wrote);
    }
    ++stats_.written;
    if (!later_.empty() && later_[id] > 0) {
      std::vector<db::SqlValue> values;
      values.reserve(n_);
      for (auto& cv : insertColumns_) values.push_back(std::move(cv.second));
      existing_.emplace(id, std::move(values));
    }
    return {};
  }

  Error updateRecord(const json::object& rec, const std::string& id, int64_t version, const db::SqlValue& versionValue,
                     std::vector<db::SqlValue>& current) {
    if (version < current[p_.versionIndex].AsInt()) {
      ++stats_.skipped;
      return {};
    }
    // Only the columns whose value differs from the stored one are written.
    if (Error bad = changedColumns(p_, keys_, rec, [&](size_t i) { return db::ColumnView(current[i]); },
                                   updateColumns_, changed_)) {
      return kiln::Wrap(fmt::format("序列化同步记录 {}/{}", table_, id), bad);
    }
    if (!detail::sameColumnValue(*p_.fields[p_.versionIndex], current[p_.versionIndex], versionValue)) {
      changed_.push_back(p_.versionIndex);
      updateColumns_.emplace_back(p_.fields[p_.versionIndex]->name, versionValue);
    }
    if (updateColumns_.empty()) {
      ++stats_.skipped;
      return {};
    }
    if (Error wrote = db::UpdateRow(tx_, *p_.coll, id, updateColumns_)) {
      return kiln::Wrap(fmt::format("写入同步记录 {}/{}", table_, id), wrote);
    }
    ++stats_.written;
    for (size_t i = 0; i < changed_.size(); ++i) current[changed_[i]] = std::move(updateColumns_[i].second);
    return {};
  }

  const db::Db& tx_;
  const Plan& p_;
  const size_t n_;
  std::string_view table_;
  std::span<const json::object> records_;
  PageStats& stats_;
  KeyFields keys_;

  std::vector<std::string> ids_;               // in page order; the maps below view these
  std::vector<std::optional<int64_t>> versions_;  // by record: its sync_version, none when not valid
  bool ascending_ = true;                      // ids_ strictly ascending (so each named once)
  size_t next_ = 0;                            // with ascending ids: the record the next row likely is
  std::unordered_map<std::string_view, size_t> firstRecord_;  // unless ascending: id -> its first record
  std::vector<bool> repeated_;                 // unless ascending: by first record, its id is named again
  std::vector<bool> settled_;                  // by record: writes nothing, decided by the read
  std::unordered_map<std::string_view, std::vector<db::SqlValue>> existing_;  // rows records still compare with
  std::unordered_map<std::string_view, int> later_;                           // records of each id still to come
  db::ColumnValues insertColumns_;
  db::ColumnValues updateColumns_;
  std::vector<size_t> changed_;
};

// Moves the table's state on after a page: to the page's target and cursor, "syncing" until the
// last page, then "ready" with the applied version and the sync time.
Error advanceState(const db::Db& tx, std::string_view table, int64_t target, std::string_view nextCursor,
                   bool complete) {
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
}

}  // namespace

Error Store::ApplyPage(std::string_view table, int64_t target, std::string_view nextCursor, bool complete,
                       std::span<const json::object> records, PageStats* statsOut) const {
  StageTimer t;
  PageStats stats;
  stats.records = static_cast<int64_t>(records.size());

  Error err = app_.RunInTransaction([&](const db::Db& tx) -> Error {
    t.Hit(StageTimer::kBody);
    tx.OnComplete([&](const Error&) { t.Hit(StageTimer::kCommitted); });
    struct BodyEnd {
      StageTimer& t;
      ~BodyEnd() { t.Hit(StageTimer::kBodyEnd); }
    } bodyEnd{t};

    auto plan = openMirror(tx, table);
    if (!plan.ok()) return plan.error();
    PageWriter page(tx, *plan, table, records, stats);
    KILN_TRY(page.CollectIds());
    KILN_TRY(page.ReadExisting());
    t.Hit(StageTimer::kRead);
    for (size_t r = 0; r < records.size(); ++r) KILN_TRY(page.ApplyRecord(r));
    t.Hit(StageTimer::kRows);
    return advanceState(tx, table, target, nextCursor, complete);
  });

  t.Hit(StageTimer::kEnd);
  if (t.Total() >= std::chrono::seconds(1)) {
    kiln::log::Info("同步写入阶段耗时", {{"table", table},
                                         {"records", stats.records},
                                         {"written", stats.written},
                                         {"skipped", stats.skipped},
                                         {"wait_ms", t.Ms(StageTimer::kStart, StageTimer::kBody)},
                                         {"read_ms", t.Ms(StageTimer::kBody, StageTimer::kRead)},
                                         {"rows_ms", t.Ms(StageTimer::kRead, StageTimer::kRows)},
                                         {"state_ms", t.Ms(t.Reached(StageTimer::kRows) ? StageTimer::kRows
                                                                                         : StageTimer::kRead,
                                                           StageTimer::kBodyEnd)},
                                         {"commit_ms", t.Ms(StageTimer::kBodyEnd, StageTimer::kCommitted)},
                                         {"after_commit_ms", t.Ms(StageTimer::kCommitted, StageTimer::kEnd)},
                                         {"failed", static_cast<bool>(err)}});
  }
  if (statsOut != nullptr) *statsOut = stats;
  return err;
}

}  // namespace slot::store
