/*
 * Adds up the granted, recharged and consumed time of one hotel's ledger within a window. The
 * public method checks the window and takes the hotel's highest rowid as a watermark;
 * dailySummaryAt then runs one SQL statement that gathers a generous set of candidates, and judge
 * decides on each with exact times. An invalid entry is counted and marks the summary incomplete,
 * while an overflowing total ends it with an error. The totals reach the result only after the
 * last row.
 */
#include <fmt/format.h>

#include "spastore/internal.h"
#include "spastore/store.h"

namespace slot::spastore {

namespace db = kiln::db;
using kiln::Error;
using namespace std::chrono_literals;

namespace {

constexpr auto kMaxWindow = 26h;
constexpr int64_t kContextEvery = 256;

// What the summary reads of a ledger entry.
struct summaryEntry {
  std::string Kind;
  std::string At;
  std::string Start;
  std::string End;
  // Optional keeps absent apart from 0: a consumption without duration_ns is invalid, while a
  // missing overrun_ns reads as 0.
  std::optional<int64_t> Seconds;
  std::optional<int64_t> DurationNS;
  std::optional<int64_t> OverrunNS;

  static constexpr auto JsonFields() {
    namespace j = kiln::json;
    using E = summaryEntry;
    return j::Fields(j::Field("kind", &E::Kind), j::Field("at", &E::At), j::Field("start", &E::Start),
                     j::Field("end", &E::End), j::Field("seconds", &E::Seconds),
                     j::Field("duration_ns", &E::DurationNS), j::Field("overrun_ns", &E::OverrunNS));
  }
};

constexpr std::string_view kPointKinds[] = {"daily_grant", "manual_recharge", "api_recharge",
                                            "late_checkout_meter_review", "late_relay_meter_review"};

// The candidates of a summary in one statement: one branch per kind and condition, so that each
// branch is a range of one of the two expression indexes (the hotel and kind prefix, then the day
// number of "at" or "end"). A consumption whose "start" is unreadable or not before its "end" is in
// no range, so the last branch reads the hotel's consumption entries through the kind prefix. The
// watermark fixes the set; the rowids come back in ascending order.
std::string summarySQL() {
  const std::string at = "julianday(json_extract(payload,'$.at'))";
  const std::string end = "julianday(json_extract(payload,'$.end'))";
  const std::string start = "julianday(json_extract(payload,'$.start'))";
  const std::string kind = "json_extract(payload,'$.kind')";
  // julianday gives a floating-point day number, too coarse for nanoseconds, so this is a first
  // cut. The bounds are bound with a second of slack on each side and judge makes the exact
  // comparison.
  const std::string window = " BETWEEN julianday({:from}) AND julianday({:to})";
  std::vector<std::string> branches;
  auto branch = [&](std::string_view k, const std::string& cond) {
    // Doubled braces come out of fmt as single ones and leave {:hotel} for binding. cond is an
    // argument and is not parsed again, so its placeholders are written with single braces.
    branches.push_back(fmt::format("SELECT rowid FROM misc_spa_ledger WHERE hotel_id={{:hotel}} AND {}='{}' AND {}",
                                   kind, k, cond));
  };
  for (std::string_view k : kPointKinds) {
    // An unreadable time is NULL and falls in no range. This branch fetches such entries for every
    // window, so that they are counted as invalid instead of vanishing.
    branch(k, at + " IS NULL");
    branch(k, at + window);
  }
  branch("consumption", at + " IS NULL");
  branch("consumption", at + window);
  branch("consumption", end + " IS NULL");
  // Overlap needs both ends: a segment that began before the window still counts if it ends inside
  // or after it.
  branch("consumption", end + ">=julianday({:from}) AND " + start + "<=julianday({:to})");
  branch("consumption", "(" + start + " IS NULL OR " + end + "<=" + start + ")");
  // One entry can match several branches, such as a consumption whose "at" and "end" are both in
  // range. IN tests membership, so it still yields one row despite UNION ALL.
  std::string sql = "SELECT rowid AS sequence,payload FROM misc_spa_ledger WHERE rowid IN (";
  for (size_t i = 0; i < branches.size(); ++i) {
    if (i > 0) sql += " UNION ALL ";
    sql += branches[i];
  }
  sql += ") AND rowid<={:watermark} ORDER BY rowid";
  return sql;
}

// Running totals; every addition is checked.
struct totals {
  int64_t daily = 0, manual = 0, api = 0, confirmed = 0, funded = 0, overrun = 0;
};

// A negative addend is refused like an overflow, so a total never falls.
bool add(int64_t& total, int64_t addend) { return addend >= 0 && addChecked(total, addend, total); }

enum class verdict { kCounted, kIgnored, kInvalid, kReview };

// Judges one entry; a false from `ok` means a total would overflow.
verdict judge(const summaryEntry& e, const Timestamp& from, const Timestamp& to, totals& t, bool& ok) {
  auto at = ParseTimestamp(e.At);
  // Comes before the look at the kind, so an entry of whatever kind without a usable time is
  // invalid.
  if (!at.ok() || at->IsZero()) return verdict::kInvalid;
  if (e.Kind == "consumption") {
    auto start = ParseTimestamp(e.Start);
    auto end = ParseTimestamp(e.End);
    if (!start.ok() || !end.ok() || start->IsZero() || !(start->time < end->time) || at->time != end->time) {
      return verdict::kInvalid;
    }
    const kiln::Time s = start->time, en = end->time;
    // Sub saturates at the int64 range: the second test keeps a saturated difference from passing.
    if (!e.DurationNS || *e.DurationNS <= 0 || en.Sub(s).count() != *e.DurationNS ||
        s.Add(std::chrono::nanoseconds(*e.DurationNS)) != en) {
      return verdict::kInvalid;
    }
    // Consumption is a debit, so seconds is zero or negative. The int64 minimum is excluded
    // because its negation below would overflow.
    if (!e.Seconds || *e.Seconds > 0 || *e.Seconds == std::numeric_limits<int64_t>::min()) return verdict::kInvalid;
    const int64_t overrunNS = e.OverrunNS.value_or(0);
    if (overrunNS < 0 || overrunNS > *e.DurationNS) return verdict::kInvalid;
    const int64_t funded = *e.DurationNS - overrunNS;
    const int64_t debited = -*e.Seconds;
    // The debit is in whole seconds and may be rounded either way. With 90.5 s of duration and 30
    // s of overrun, 60.5 s are funded, so -60 and -61 pass and -62 is invalid.
    const int64_t lo = funded / 1000000000;
    const int64_t hi = lo + (funded % 1000000000 != 0 ? 1 : 0);
    if (debited < lo || debited > hi) return verdict::kInvalid;
    // A segment that ends exactly at from or starts exactly at to adds nothing. The validity
    // checks come first, so a malformed candidate is reported even when it lies outside.
    if (!(en > from.time) || !(s < to.time)) return verdict::kIgnored;
    // The overrun is taken as the tail of the segment. For 10:00 to 10:10 with 2 minutes of
    // overrun the split is 10:08, and a window from 10:05 gets 3 minutes funded, 2 overrun and 5
    // confirmed.
    const kiln::Time split = en.Add(-std::chrono::nanoseconds(overrunNS));
    const int64_t f = overlapNS(s, split, from.time, to.time);
    const int64_t o = overlapNS(split, en, from.time, to.time);
    // A failure can leave some of these totals already raised; that is harmless, as the caller
    // drops them all with the error.
    ok = add(t.funded, f) && add(t.overrun, o) && add(t.confirmed, f) && add(t.confirmed, o);
    return verdict::kCounted;
  }
  // from is included and to is not, so an entry on the border of two adjoining windows counts
  // once.
  if (at->time < from.time || !(at->time < to.time)) return verdict::kIgnored;
  // Decided before seconds is looked at: a review entry needs no amount and adds to no total.
  if (e.Kind == "late_checkout_meter_review" || e.Kind == "late_relay_meter_review") return verdict::kReview;
  if (!e.Seconds || *e.Seconds < 1) return verdict::kInvalid;
  int64_t* total = e.Kind == "daily_grant"       ? &t.daily
                   : e.Kind == "manual_recharge" ? &t.manual
                   : e.Kind == "api_recharge"    ? &t.api
                                                 : nullptr;
  if (total == nullptr) return verdict::kIgnored;
  ok = add(*total, *e.Seconds);
  return verdict::kCounted;
}

}  // namespace

int64_t overlapNS(kiln::Time spanStart, kiln::Time spanEnd, kiln::Time windowStart, kiln::Time windowEnd) {
  const kiln::Time start = std::max(spanStart, windowStart);
  const kiln::Time end = std::min(spanEnd, windowEnd);
  // Spans that are apart or just touch give 0, never a negative length.
  if (!(end > start)) return 0;
  return end.Sub(start).count();
}

kiln::Result<std::pair<Timestamp, Timestamp>> DailySummaryWindow(std::string_view from, std::string_view to) {
  auto f = ParseTimestamp(from);
  auto t = ParseTimestamp(to);
  // Exactly 26 h passes. A difference too large for int64 saturates at the maximum and is still
  // refused.
  if (!f.ok() || !t.ok() || f->IsZero() || !(f->time < t->time) ||
      t->time.Sub(f->time) > std::chrono::nanoseconds(kMaxWindow)) {
    return ErrInvalidDailySummaryWindow();
  }
  return std::make_pair(*f, *t);
}

kiln::Result<DailySummary> Store::DailySummary(const kiln::Context& ctx, std::string_view hotelID,
                                               std::string_view from, std::string_view to) const {
  auto window = DailySummaryWindow(from, to);
  if (!window.ok()) return window.error();
  if (hotelID.empty()) return ErrInvalidDailySummaryWindow();
  // A hotel without entries gets watermark 0, which selects no rows and leaves the totals at zero.
  auto mark = app_.NewQuery("SELECT COALESCE(MAX(rowid),0) AS value FROM misc_spa_ledger WHERE hotel_id={:hotel}")
                  .Bind("hotel", std::string(hotelID))
                  .WithContext(ctx)
                  .One();
  if (!mark.ok()) return mark.error();
  return dailySummaryAt(ctx, hotelID, window->first, window->second, mark->Int("value"));
}

kiln::Result<DailySummary> Store::dailySummaryAt(const kiln::Context& ctx, std::string_view hotelID,
                                                 const Timestamp& from, const Timestamp& to,
                                                 int64_t watermark) const {
  spastore::DailySummary s;
  s.HotelID = std::string(hotelID);
  s.From = from;
  s.To = to;
  s.Watermark = std::to_string(watermark);
  s.ReadAt = clock_->Now();
  KILN_TRY(ctx.Err());
  // Hotel, times and watermark are all bound, so one text built on first use serves every call.
  static const std::string sql = summarySQL();
  totals t;
  int64_t seen = 0;
  Error err = app_.NewQuery(sql)
                  .Bind("hotel", std::string(hotelID))
                  .Bind("from", sqlTimeBound(from.time, -1s))
                  .Bind("to", sqlTimeBound(to.time, 1s))
                  .Bind("watermark", watermark)
                  .WithContext(ctx)
                  .EachView([&](const db::RowView& row) -> Error {
                    if (++seen % kContextEvery == 0) KILN_TRY(ctx.Err());
                    // Column 1 is payload by its place in summarySQL's outer SELECT, so the two
                    // must change together. A value without text is decoded as empty input.
                    const kiln::db::ColumnView payload = row.At(1);
                    const std::string_view* text = payload.TextPtr();
                    auto e = decodeExact<summaryEntry>(text ? *text : std::string_view());
                    bool ok = true;
                    const verdict v = e.ok() ? judge(*e, from, to, t, ok) : verdict::kInvalid;
                    // Tested before the verdict, because judge returns kCounted even when an
                    // addition failed.
                    if (!ok) return ErrDailySummaryOverflow();
                    if (v == verdict::kInvalid) {
                      // Reading goes on, so the totals still cover the valid entries.
                      s.Complete = false;
                      if (!addChecked(s.InvalidEntries, 1, s.InvalidEntries)) return ErrDailySummaryOverflow();
                    } else if (v == verdict::kReview) {
                      if (!addChecked(s.ReviewEntries, 1, s.ReviewEntries)) return ErrDailySummaryOverflow();
                    }
                    return {};
                  });
  if (err) return err;
  KILN_TRY(ctx.Err());
  s.DailyGrantSeconds = t.daily;
  s.ManualRechargeSeconds = t.manual;
  s.APIRechargeSeconds = t.api;
  // Nanosecond totals are text: beyond 2^53, about 104 days, a JSON reader that uses doubles would
  // round them.
  s.ConfirmedDurationNS = std::to_string(t.confirmed);
  s.FundedDurationNS = std::to_string(t.funded);
  s.OverrunDurationNS = std::to_string(t.overrun);
  return s;
}

}  // namespace slot::spastore
