/*
 * Serves the spa ledger as pages of 50 entries, newest first, for one room or a whole hotel, and
 * lists the stay accounts in id order. A history request is checked by times, which also parses
 * the time window, and is then turned into a single SQL statement that runs in batches with a
 * falling rowid bound. SQL narrows the rows, but its time window is deliberately a second wider at
 * each end; the comparison of parsed timestamps in the loop makes the final choice. Each row is
 * decoded into a ledgerPayload and moved into a HistoryEntry. The cursor is the rowid of the last
 * entry returned, so a following page starts strictly below it.
 */
#include "kiln/core/log.h"
#include "kiln/core/utf8.h"
#include "kiln/db/collections.h"
#include "kiln/db/records.h"
#include "kiln/filter/db_schema.h"
#include "spastore/internal.h"
#include "spastore/store.h"

namespace slot::spastore {

namespace db = kiln::db;
using kiln::Error;
using namespace std::chrono_literals;

namespace {

constexpr size_t kPageSize = 50;
// Must equal the LIMIT written into the SQL of history: a batch shorter than this ends the walk,
// so a value above the LIMIT would stop it after the first batch.
constexpr int64_t kBatch = 128;
constexpr int64_t kScanPage = 100;

// What the history reads of a ledger entry. The row's own record id and room are taken from the
// row, so an entry that happens to carry members of those names cannot hide or break them.
struct ledgerPayload {
  std::string StayID;
  std::string EventType;
  std::string RelayName;
  std::string RelayAddress;
  std::string OpenedAt;
  std::string ClosedAt;
  // Optional members keep "not in the entry" apart from a real 0 or false, and toEntry passes that
  // difference on.
  std::optional<int64_t> DurationSeconds;
  std::string SourceApp;
  std::string ExternalOrderNo;
  std::string RequestID;
  std::string Status;
  std::optional<bool> Confirmed;
  std::optional<bool> Done;
  int64_t Attempts = 0;
  std::string CycleID;
  std::string Kind;
  std::string At;
  std::string Start;
  std::string End;
  std::optional<int64_t> Seconds;
  std::optional<int64_t> BalanceAfter;
  int64_t DurationNS = 0;
  int64_t OverrunNS = 0;
  std::string Actor;
  std::string Reason;
  std::string Action;
  std::string JobID;

  static constexpr auto JsonFields() {
    namespace j = kiln::json;
    using P = ledgerPayload;
    return j::Fields(
        j::Field("stay_id", &P::StayID), j::Field("event_type", &P::EventType), j::Field("relay_name", &P::RelayName),
        j::Field("relay_address", &P::RelayAddress), j::Field("opened_at", &P::OpenedAt),
        j::Field("closed_at", &P::ClosedAt), j::Field("duration_seconds", &P::DurationSeconds),
        j::Field("source_app", &P::SourceApp), j::Field("external_order_no", &P::ExternalOrderNo),
        j::Field("request_id", &P::RequestID), j::Field("status", &P::Status), j::Field("confirmed", &P::Confirmed),
        j::Field("done", &P::Done), j::Field("attempts", &P::Attempts), j::Field("cycle_id", &P::CycleID),
        j::Field("kind", &P::Kind), j::Field("at", &P::At), j::Field("start", &P::Start), j::Field("end", &P::End),
        j::Field("seconds", &P::Seconds), j::Field("balance_after", &P::BalanceAfter),
        j::Field("duration_ns", &P::DurationNS), j::Field("overrun_ns", &P::OverrunNS), j::Field("actor", &P::Actor),
        j::Field("reason", &P::Reason), j::Field("action", &P::Action), j::Field("job_id", &P::JobID));
  }
};

// Consumes the payload by moving its strings out. ID and RoomID stay unset here; history fills
// them from the row.
HistoryEntry toEntry(ledgerPayload&& p) {
  HistoryEntry e;
  e.StayID = std::move(p.StayID);
  e.EventType = std::move(p.EventType);
  e.RelayName = std::move(p.RelayName);
  e.RelayAddress = std::move(p.RelayAddress);
  e.OpenedAt = std::move(p.OpenedAt);
  e.ClosedAt = std::move(p.ClosedAt);
  e.DurationSeconds = p.DurationSeconds;
  // Kind must be tested before it is moved into the entry further down. For other kinds, the
  // source app and order number are left out even when the payload carries them.
  if (p.Kind == "api_recharge") {
    e.SourceApp = std::move(p.SourceApp);
    // The fallback mirrors the COALESCE in the order number filter, so an entry is found by the
    // number it shows: with an empty external_order_no and request_id "r-7", both use "r-7".
    e.ExternalOrderNo = p.ExternalOrderNo.empty() ? std::move(p.RequestID) : std::move(p.ExternalOrderNo);
  }
  e.Status = std::move(p.Status);
  e.Confirmed = p.Confirmed;
  e.Done = p.Done;
  e.Attempts = p.Attempts;
  e.CycleID = std::move(p.CycleID);
  e.Kind = std::move(p.Kind);
  e.At = std::move(p.At);
  e.Start = std::move(p.Start);
  e.End = std::move(p.End);
  e.Seconds = p.Seconds;
  e.BalanceAfter = p.BalanceAfter;
  e.DurationNS = p.DurationNS;
  e.OverrunNS = p.OverrunNS;
  e.Actor = std::move(p.Actor);
  e.Reason = std::move(p.Reason);
  e.Action = std::move(p.Action);
  e.JobID = std::move(p.JobID);
  return e;
}

// At most max bytes of valid UTF-8 without control characters (C0, DEL and C1).
bool plainText(std::string_view s, size_t max) {
  // The limit counts bytes, not characters. Validity is settled before the loop decodes the text
  // rune by rune.
  if (s.size() > max || !kiln::ValidUTF8(s)) return false;
  while (!s.empty()) {
    const auto r = kiln::DecodeRune(s);
    // The test works on decoded runes because C1 characters take two bytes in UTF-8: U+0085 is
    // stored as C2 85, and a plain byte test could not tell it from part of a letter.
    if (r.rune <= 0x1F || (r.rune >= 0x7F && r.rune <= 0x9F)) return false;
    s.remove_prefix(r.size);
  }
  return true;
}

// Accepts 1 to 64 characters from a-z, 0-9 and underscore, starting with a letter: "valve_result"
// passes, "2nd_close" and "Close" do not.
bool validKind(std::string_view s) {
  if (s.empty() || s.size() > 64 || s[0] < 'a' || s[0] > 'z') return false;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

}  // namespace

std::string sqlTimeBound(kiln::Time t, std::chrono::nanoseconds delta) {
  // SQLite reads day numbers from 0000-01-01 on; at the far end it reads at most
  // "9999-12-31T23:59:59.999Z" (more fraction digits round past the year and read as NULL).
  static const kiln::Time kFirst = kiln::Time::FromCivil({0, 1, 1, 0, 0, 0, 0});
  static const kiln::Time kLast = kiln::Time::FromCivil({9999, 12, 31, 23, 59, 59, 999000000});
  // The shift comes before the clamp, since the shift itself can leave the range:
  // 9999-12-31T23:59:59.5Z plus one second falls in year 10000 and is pulled back to kLast.
  kiln::Time moved = t.Add(delta);
  if (moved < kFirst) moved = kFirst;
  if (moved > kLast) moved = kLast;
  return kiln::FormatRFC3339Nano(moved);
}

// Rejects the whole filter with one error as soon as a member breaks its rule, so no SQL is built
// from it. Empty members mean "not filtered". StayID is only limited in length.
kiln::Result<historyWindow> times(const HistoryFilter& f) {
  if (!plainText(f.Actor, 256) || !plainText(f.SourceApp, 128) || !plainText(f.ExternalOrderNo, 128) ||
      !(f.Status.empty() || knownValveStatus(f.Status)) || f.StayID.size() > 128 ||
      !(f.CycleID.empty() || isLowerHex64(f.CycleID)) || !(f.Kind.empty() || validKind(f.Kind))) {
    return ErrInvalidHistoryFilter();
  }
  historyWindow w;
  if (!f.From.empty()) {
    auto t = ParseTimestamp(f.From);
    if (!t.ok()) return ErrInvalidHistoryFilter();
    w.From = *t;
  }
  if (!f.To.empty()) {
    auto t = ParseTimestamp(f.To);
    if (!t.ok()) return ErrInvalidHistoryFilter();
    w.To = *t;
  }
  // From is inclusive and To exclusive, so equal bounds would describe an empty window and are
  // refused. One bound alone is allowed.
  if (w.From && w.To && !(w.From->time < w.To->time)) return ErrInvalidHistoryFilter();
  return w;
}

// Insists on a room, because history takes an empty room as a request for the whole hotel.
kiln::Result<HistoryPage> Store::HistoryFiltered(const kiln::Context& ctx, std::string_view hotelID,
                                                 std::string_view roomID, std::string_view cursor,
                                                 const HistoryFilter& filter) const {
  if (roomID.empty()) return invalid("missing history scope");
  return history(ctx, hotelID, roomID, cursor, filter);
}

// An empty roomID is valid here and widens the result to all rooms of the hotel.
kiln::Result<HistoryPage> Store::HotelHistory(const kiln::Context& ctx, std::string_view hotelID,
                                              std::string_view roomID, std::string_view cursor,
                                              const HistoryFilter& filter) const {
  return history(ctx, hotelID, roomID, cursor, filter);
}

kiln::Result<HistoryPage> Store::history(const kiln::Context& ctx, std::string_view hotelID, std::string_view roomID,
                                         std::string_view cursor, const HistoryFilter& filter) const {
  auto window = times(filter);
  if (!window.ok()) return window.error();
  if (hotelID.empty()) return invalid("missing history scope");
  // Without a cursor the walk starts at the top of the rowid range; with one, the bound is
  // exclusive, so the entry the cursor names is not returned again.
  int64_t before = std::numeric_limits<int64_t>::max();
  if (!cursor.empty()) {
    auto c = parseCursor(cursor);
    if (!c) return invalid("invalid history cursor");
    before = *c;
  }

  // The access path fits the filter: a room through the unique key index (then its rows are
  // sorted), a kind within a window through the kind/time index, everything else a walk down the
  // rowids, which yields the newest rows first and stops after a page. Without statistics SQLite
  // would otherwise take the hotel prefix of an index and sort the hotel's whole ledger per batch.
  const bool timed = window->From || window->To;
  std::string sql = "SELECT rowid AS sequence,id,room_id,payload FROM misc_spa_ledger";
  if (!roomID.empty()) {
    // SQLite refuses a statement whose INDEXED BY index is missing or cannot be used, so these
    // names and the conditions below must stay in step with the ledger's indexes.
    sql += " INDEXED BY idx_misc_spa_ledger_key";
  } else if (!filter.Kind.empty() && timed) {
    sql += " INDEXED BY idx_misc_spa_ledger_point_time";
  } else {
    // NOT INDEXED rules out the secondary indexes only; the rowid order and the rowid bound still
    // work.
    sql += " NOT INDEXED";
  }
  sql += " WHERE hotel_id={:hotel} AND rowid < {:before}";
  db::Params params{{"hotel", std::string(hotelID)}};
  // Adds a condition and its parameter together, so the two cannot drift apart. Filter values
  // travel as bound parameters and never become SQL text.
  auto term = [&](bool given, std::string_view text, std::string_view name, std::string value) {
    if (!given) return;
    sql += text;
    params.emplace(std::string(name), std::move(value));
  };
  term(!filter.Actor.empty(), " AND json_extract(payload,'$.actor')={:actor}", "actor", filter.Actor);
  term(!filter.SourceApp.empty(),
       " AND json_extract(payload,'$.kind')='api_recharge' AND json_extract(payload,'$.source_app')={:source_app}",
       "source_app", filter.SourceApp);
  term(!filter.ExternalOrderNo.empty(),
       " AND json_extract(payload,'$.kind')='api_recharge' AND "
       "COALESCE(NULLIF(json_extract(payload,'$.external_order_no'),''),json_extract(payload,'$.request_id'))={:"
       "external_order_no}",
       "external_order_no", filter.ExternalOrderNo);
  // Requires kind valve_result, while the source app and order number filters require
  // api_recharge. Combining them therefore yields an empty page, not an error.
  term(!filter.Status.empty(),
       " AND json_extract(payload,'$.kind')='valve_result' AND json_extract(payload,'$.status')={:status}", "status",
       filter.Status);
  term(!roomID.empty(), " AND room_id={:room}", "room", std::string(roomID));
  term(!filter.Kind.empty(), " AND json_extract(payload,'$.kind')={:kind}", "kind", filter.Kind);
  term(!filter.StayID.empty(), " AND json_extract(payload,'$.stay_id')={:stay}", "stay", filter.StayID);
  term(!filter.CycleID.empty(), " AND json_extract(payload,'$.cycle_id')={:cycle}", "cycle", filter.CycleID);
  // Julian days are floating point numbers, too coarse for an exact bound, so SQL asks for one
  // second more. With From at 10:00:00, a row at 09:59:59.4 is fetched here and dropped by the
  // loop. The conditional guards the optional, because the arguments are evaluated even when term
  // adds nothing.
  term(window->From.has_value(), " AND julianday(json_extract(payload,'$.at'))>=julianday({:from})", "from",
       window->From ? sqlTimeBound(window->From->time, -1s) : "");
  term(window->To.has_value(), " AND julianday(json_extract(payload,'$.at'))<=julianday({:to})", "to",
       window->To ? sqlTimeBound(window->To->time, 1s) : "");
  sql += " ORDER BY rowid DESC LIMIT 128";

  HistoryPage page;
  int64_t lastKept = 0;
  for (;;) {
    KILN_TRY(ctx.Err());
    // Only the bound changes between batches; the other parameters stay as they were set.
    params.insert_or_assign("before", before);
    auto rows = app_.NewQuery(sql).Bind(params).WithContext(ctx).All();
    if (!rows.ok()) return rows.error();
    for (const auto& row : *rows) {
      // Moves on for skipped rows too, so the next batch starts below the last row read, not below
      // the last one kept.
      before = row.Int("sequence");
      auto p = decodeExact<ledgerPayload>(row.Text("payload"));
      if (!p.ok()) {
        // One unreadable entry fails every page that reaches it; the record id lets an operator
        // find it. The payload itself stays out of the log.
        kiln::log::Warn("spa history: stored ledger entry is not readable",
                        {{"record", row.Text("id")}, {"hotel_id", hotelID}, {"room_id", row.Text("room_id")}});
        return p.error();
      }
      if (timed) {
        auto at = ParseTimestamp(p->At);
        if (!at.ok()) continue;
        if (window->From && at->time < window->From->time) continue;
        if (window->To && !(at->time < window->To->time)) continue;
      }
      // The 51st match only proves that there is more. If the 50th entry has rowid 812 and this
      // one 790, Next becomes "812" and the next page begins with 790. With exactly 50 matches,
      // Next is not set.
      if (page.Items.size() == kPageSize) {
        page.Next = std::to_string(lastKept);
        return page;
      }
      HistoryEntry e = toEntry(std::move(*p));
      e.ID = row.Text("id");
      e.RoomID = row.Text("room_id");
      page.Items.push_back(std::move(e));
      lastKept = before;
    }
    // A full batch says nothing about what lies below it, so the walk goes on; a total of exactly
    // 128 rows costs one more, empty query.
    if (static_cast<int64_t>(rows->size()) < kBatch) break;
  }
  return page;
}

// Pages by id, strictly after the given one, so accounts added or removed between calls do not
// shift the remaining pages.
kiln::Result<AccountPage> Store::Scan(std::string_view after) const {
  auto c = db::FindCollectionByNameOrId(app_, kStayAccounts);
  if (!c.ok()) return c.error();
  kiln::filter::RecordQuery q;
  q.filter = "id>{:after}";
  q.params = {{"after", std::string(after)}};
  q.sort = "+id";
  q.limit = kScanPage;
  auto sel = kiln::filter::NewRecordSelect(app_, **c, q);
  if (!sel.ok()) return sel.error();
  auto rows = db::FindRecords(app_, *c, *sel);
  if (!rows.ok()) return rows.error();
  AccountPage page;
  for (const auto& r : *rows) page.Items.push_back(AccountRef{r.GetString("hotel_id"), r.GetString("room_id")});
  // There is no look-ahead as in history: a full page always gives a Next, so exactly 100 accounts
  // lead to one more call that returns no items.
  if (static_cast<int64_t>(rows->size()) == kScanPage) page.Next = rows->back().Id();
  return page;
}

}  // namespace slot::spastore
