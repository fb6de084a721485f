#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kiln/core/context.h"
#include "kiln/core/error.h"
#include "kiln/core/random.h"
#include "kiln/core/result.h"
#include "kiln/core/timefmt.h"
#include "kiln/db/db.h"
#include "spastore/errors.h"
#include "spastore/records.h"

namespace slot::spastore {

// Checks the eight spa collections and creates or upgrades them when needed: a check pass without
// writes, then, only when something is missing, a creating pass in one write transaction. Every
// spa operation runs it before its first read or write.
kiln::Error Ensure(const kiln::db::Db& app);

// Parses a daily summary window: both RFC 3339, `from` not the zero time, `to` after `from` and at
// most 26 h later; else ErrInvalidDailySummaryWindow. The route checks a request with it before any
// storage work.
kiln::Result<std::pair<Timestamp, Timestamp>> DailySummaryWindow(std::string_view from, std::string_view to);

// The spa store: a thin handle over the framework database (the root handle, or a transaction's
// handle while an operation runs inside one), with the wall clock and the random source its
// operations read. Nothing is kept between calls; a handler makes one per request. Its writes
// touch the spa tables only and are left out of the database's commit generation (no cache of
// committed data reads them), so a spa commit does not refresh the mirror's caches.
//
// Absent rows are kiln::db::ErrNoRows(), passed up unchanged.
class Store {
 public:
  static Store New(kiln::db::Db app, const kiln::Clock& clock = kiln::SystemClock(),
                   kiln::Random& random = kiln::SecureRandom());

  const kiln::db::Db& App() const { return app_; }
  const kiln::Clock& Clock() const { return *clock_; }
  kiln::Random& Random() const { return *random_; }
  // The same store over another handle (a transaction's).
  Store WithApp(kiln::db::Db app) const { return Store(std::move(app), *clock_, *random_); }
  // Runs fn in one write transaction (joining the handle's own), with a store over it.
  kiln::Error InTransaction(const std::function<kiln::Error(const Store& tx)>& fn) const;
  // The same, waiting for the writer only as long as ctx lasts.
  kiln::Error InTransaction(const kiln::Context& ctx, const std::function<kiln::Error(const Store& tx)>& fn) const;

  // ---- versioned idempotent commits ----

  // A room's stay account (record key "account").
  kiln::Result<spastore::Result> Commit(const spastore::Commit& c) const;
  // A hotel's settings: room "_hotel", exactly one ledger entry, no jobs.
  kiln::Result<spastore::Result> CommitSettings(const spastore::Commit& c) const;
  // A room's valve binding: exactly one ledger entry, no jobs; the binding state is checked and
  // no relay target may be bound to another room.
  kiln::Result<spastore::Result> CommitBinding(const spastore::Commit& c) const;

  kiln::Result<spastore::State> Load(std::string_view hotelID, std::string_view roomID) const;
  kiln::Result<spastore::State> LoadSettings(std::string_view hotelID) const;
  kiln::Result<spastore::State> LoadBinding(std::string_view hotelID, std::string_view roomID) const;
  // Up to 100 rooms of one hotel; a room without a binding reads as {0, {"revision":0}}.
  kiln::Result<std::map<std::string, spastore::State>> LoadBindings(std::string_view hotelID,
                                                                     const std::vector<std::string>& roomIDs) const;

  // The logged result of an operation key; ErrIdempotencyKeyReused for another digest or a key or
  // digest that is not 64 hexadecimal digits.
  kiln::Result<spastore::Result> Receipt(std::string_view hotelID, std::string_view roomID, std::string_view key,
                                         std::string_view digest) const;
  // The same for a hotel-scoped operation; an empty digest skips the comparison.
  kiln::Result<spastore::Result> APIOrder(std::string_view hotelID, std::string_view key,
                                          std::string_view digest) const;

  // ---- valve job queue ----

  // Keys of the room's due jobs (not done, due, not leased), oldest due first, at most 100.
  kiln::Result<std::vector<std::string>> Pending(std::string_view hotelID, std::string_view roomID) const;
  // Leases a due job for 1 s to 60 s.
  kiln::Result<spastore::Lease> Claim(std::string_view hotelID, std::string_view roomID, std::string_view key,
                                      std::chrono::nanoseconds lease) const;
  // Reports a leased job's result: done when retry is 0, else due again after retry (at most 24 h).
  kiln::Error Finish(std::string_view hotelID, std::string_view roomID, std::string_view key, std::string_view token,
                     std::string_view result, std::chrono::nanoseconds retry) const;
  kiln::Result<spastore::JobStatus> JobStatus(std::string_view hotelID, std::string_view roomID,
                                              std::string_view key) const;
  // The room's open jobs, at most 200.
  kiln::Result<spastore::RoomJobStatuses> RoomJobStatuses(const kiln::Context& ctx, std::string_view hotelID,
                                                          std::string_view roomID) const;

  // ---- grant proposals ----

  // Records a proposed daily advance once, before it is applied; returns the commit recorded
  // under its key (the first one wins).
  kiln::Result<spastore::Commit> PrepareGrantProposal(const spastore::Commit& c) const;
  // A room's recorded proposals, newest first, 50 a page, each judged against the current state.
  kiln::Result<GrantAttemptPage> GrantAttemptList(const kiln::Context& ctx, std::string_view hotelID,
                                                  std::string_view roomID, std::string_view cursor) const;
  // Applies a still pending proposal through Commit in the same transaction; an applied or
  // overtaken one is returned unchanged.
  kiln::Result<GrantAttempt> RetryGrant(const kiln::Context& ctx, std::string_view hotelID, std::string_view roomID,
                                        std::string_view key) const;

  // ---- presence and processed events ----

  // Keeps the room's latest observation of its bound relay device and writes a presence event when
  // the room's presence changes.
  kiln::Result<PresenceResult> ObservePresence(const kiln::Context& ctx, const PresenceInput& in) const;
  // A hotel's processed events (presence, "pms" and "relay_feedback"), newest first, 50 a page.
  kiln::Result<ProcessedEventsPage> ProcessedEvents(const kiln::Context& ctx, std::string_view hotelID,
                                                    const ProcessedEventFilter& filter) const;

  // ---- history, daily summary, account scan ----

  // One room's ledger, newest first, 50 a page.
  kiln::Result<HistoryPage> HistoryFiltered(const kiln::Context& ctx, std::string_view hotelID,
                                            std::string_view roomID, std::string_view cursor,
                                            const HistoryFilter& filter) const;
  // A hotel's ledger (one room's when roomID is not empty), newest first, 50 a page.
  kiln::Result<HistoryPage> HotelHistory(const kiln::Context& ctx, std::string_view hotelID, std::string_view roomID,
                                         std::string_view cursor, const HistoryFilter& filter) const;
  // Granted, recharged and consumed time of a hotel's ledger over a window of at most 26 h.
  kiln::Result<spastore::DailySummary> DailySummary(const kiln::Context& ctx, std::string_view hotelID,
                                                    std::string_view from, std::string_view to) const;
  // Stay accounts by record id after `after`, 100 a page.
  kiln::Result<AccountPage> Scan(std::string_view after) const;

 private:
  Store(kiln::db::Db app, const kiln::Clock& clock, kiln::Random& random)
      : app_(std::move(app)), clock_(&clock), random_(&random) {}

  kiln::Result<spastore::Result> commit(std::string_view target, std::string_view recordKey,
                                        const spastore::Commit& c) const;
  kiln::Result<spastore::Result> receipt(std::string_view hotelID, std::string_view roomID, std::string_view key,
                                         std::string_view digest) const;

  kiln::Result<HistoryPage> history(const kiln::Context& ctx, std::string_view hotelID, std::string_view roomID,
                                    std::string_view cursor, const HistoryFilter& filter) const;
  kiln::Result<spastore::DailySummary> dailySummaryAt(const kiln::Context& ctx, std::string_view hotelID,
                                                      const Timestamp& from, const Timestamp& to,
                                                      int64_t watermark) const;

  kiln::db::Db app_;
  const kiln::Clock* clock_;
  kiln::Random* random_;
};

}  // namespace slot::spastore
