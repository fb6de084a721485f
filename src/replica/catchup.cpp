// Waiting for authorization versions, with the catch-up of the login tables on the caller's thread.

#include <algorithm>
#include <set>

#include "replica/sync_pass.h"

namespace slot::replica {

namespace {

constexpr std::chrono::milliseconds kVersionPoll{100};

}  // namespace

// Polls the stored state until each listed table's Applied is at least its wanted version; an
// empty map succeeds at once.
kiln::Error SyncPass::WaitForVersions(const kiln::Context& ctx, const std::map<std::string, std::int64_t>& versions) {
  bool triggered = false;
  for (;;) {
    bool reached = true;
    for (const auto& [table, wanted] : versions) {
      // A missing store or an unreadable state counts as not reached, so the call keeps polling
      // instead of failing.
      auto s = store_ ? store_->ExistingState(table) : kiln::Result<store::State>(kiln::Error::New("no store"));
      if (!s.ok() || s->Applied < wanted) {
        reached = false;
        break;
      }
    }
    if (reached) return {};
    if (!triggered) {
      requestPass();
      triggered = true;
    }
    if (client_) catchUpAuthVersions(ctx, versions);
    if (!SleepFor(*timer_, ctx, kVersionPoll)) {
      // A wait cut short must not look like success, so a context that carries no error still
      // yields the canceled error.
      kiln::Error err = ctx.Err();
      return err ? err : kiln::ErrCanceled();
    }
  }
}

void SyncPass::catchUpAuthVersions(const kiln::Context& ctx, const std::map<std::string, std::int64_t>& versions) {
  if (!store_) return;
  const store::Store& st = *store_;
  upstream::Manifest m;
  if (st.Meta(store::kMetaManifest, m)) return;
  std::set<std::string, std::less<>> assigned;
  for (const auto& t : m.Tables) assigned.insert(t.Collection);

  for (std::string_view table : kLoginTables) {
    auto wanted = versions.find(std::string(table));
    if (wanted == versions.end() || !assigned.count(table)) continue;
    // Held to the end of this iteration, so both readings of Applied and the sync between them
    // happen under one lock.
    auto held = lockTable(ctx, table);
    if (!held.ok()) return;
    auto coll = st.SyncCollection(table);
    if (!coll.ok() || coll->Status != store::kCollectionActive) continue;
    auto before = st.ExistingState(table);
    // With Applied 40, 50 wanted and Target 60, the sync below aims for 60, the larger goal; with
    // Applied 50 the table is skipped.
    if (!before.ok() || before->Applied >= wanted->second) continue;
    // Failures are not reported: the waiting login checks the versions again.
    (void)syncTableLocked(ctx, table, std::max(wanted->second, before->Target));
    auto after = st.ExistingState(table);
    if (after.ok() && after->Applied > before->Applied) {
      std::lock_guard<std::mutex> g(authAdvancedMu_);
      authAdvanced_[std::string(table)] = after->Applied;
    }
  }
}

}  // namespace slot::replica
