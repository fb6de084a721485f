// One sync pass: manifest, identity, schema, keys, versions and catalog plan, then every table.

#include "replica/sync_pass.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "kiln/core/ascii.h"
#include "kiln/core/log.h"
#include "kiln/db/query.h"
#include "replica/page_ahead.h"
#include "store/catalog/catalog_checkpoint.h"
#include "store/catalog/dictionary_catalog.h"
#include "store/catalog/runtime_catalog.h"

namespace slot::replica {

const kiln::Error& ErrSyncSuperseded() {
  static const kiln::Error& e = kiln::Error::Immortal("synchronization superseded after committed page");
  return e;
}

bool IsLoginTable(std::string_view table) {
  return std::find(std::begin(kLoginTables), std::end(kLoginTables), table) != std::end(kLoginTables);
}

std::vector<upstream::Table> LoginFirstTables(const std::vector<upstream::Table>& tables) {
  std::vector<upstream::Table> out(tables);
  std::stable_partition(out.begin(), out.end(), [](const upstream::Table& t) { return IsLoginTable(t.Collection); });
  return out;
}

namespace {

// Being a set, it ignores order and repeats: the ids "b", " a", "a" compare equal to "a", "b".
std::set<std::string> audience(const std::vector<upstream::ConsumerApp>& apps) {
  std::set<std::string> out;
  for (const auto& a : apps) {
    auto id = kiln::TrimASCII(a.AppID);
    if (!id.empty()) out.emplace(id);
  }
  return out;
}

bool acceptedProtocol(std::string_view v) { return v == "terminal.v2" || v == "terminal.v3"; }

}  // namespace

bool SameDictionaryAudience(const std::vector<upstream::ConsumerApp>& a, const std::vector<upstream::ConsumerApp>& b) {
  return audience(a) == audience(b);
}

// Created whole as soon as one pointer is null, but only the null ones are directed into it; the
// others keep the caller's parts.
struct SyncPass::OwnParts {
  SyncStatus status;
  runtimecatalog::Publisher catalog;
  runtimecatalog::Publisher dictionaryCatalog;
  std::mutex catalogMu;
  Signal syncRequests;
  Signal catalogRequests;
  TableLocks locks;
};

SyncPass::SyncPass(SyncPassParts parts)
    : cfg_(std::move(parts.cfg)),
      client_(std::move(parts.client)),
      store_(std::move(parts.store)),
      timer_(parts.timer ? parts.timer : &SteadyTimer()),
      clock_(parts.clock ? parts.clock : &kiln::SystemClock()),
      status_(parts.status),
      catalog_(parts.catalog),
      dictionaryCatalog_(parts.dictionaryCatalog),
      catalogMu_(parts.catalogMu),
      syncRequests_(parts.syncRequests),
      catalogRequests_(parts.catalogRequests),
      tableLocks_(parts.locks),
      signingKeysStored_(std::move(parts.signingKeysStored)),
      signingKeysCleared_(std::move(parts.signingKeysCleared)),
      passEnded_(std::move(parts.passEnded)) {
  // Has to come before the stored manifest is read below, which writes through status_.
  if (!status_ || !catalog_ || !dictionaryCatalog_ || !catalogMu_ || !syncRequests_ || !catalogRequests_ ||
      !tableLocks_) {
    own_ = std::make_unique<OwnParts>();
    if (!status_) status_ = &own_->status;
    if (!catalog_) catalog_ = &own_->catalog;
    if (!dictionaryCatalog_) dictionaryCatalog_ = &own_->dictionaryCatalog;
    if (!catalogMu_) catalogMu_ = &own_->catalogMu;
    if (!syncRequests_) syncRequests_ = &own_->syncRequests;
    if (!catalogRequests_) catalogRequests_ = &own_->catalogRequests;
    if (!tableLocks_) tableLocks_ = &own_->locks;
  }
  if (store_) {
    upstream::Manifest m;
    // Lets SyncAll recognise an unchanged manifest after a restart instead of taking it for a new
    // version. A failed read leaves the status as it was.
    if (!store_->Meta(store::kMetaManifest, m)) status_->appliedManifestVersion.store(m.ManifestVersion);
  }
}

// Defined here because the unique_ptr needs the complete OwnParts to delete it.
SyncPass::~SyncPass() = default;

kiln::Error SyncPass::SyncAll(const kiln::Context& ctx) {
  if (!client_ || !store_) return kiln::Error::New("replication manager has no upstream client or store");
  const store::Store& st = *store_;

  auto fetched = client_->FetchManifest(ctx);
  if (!fetched.ok()) return fetched.error();
  const upstream::Manifest& m = *fetched;
  // Checked before anything is stored, so an unknown protocol leaves the replica untouched.
  if (!acceptedProtocol(m.ProtocolVersion)) {
    return kiln::Error::New(fmt::format("不支持QEVA终端协议{}", m.ProtocolVersion));
  }
  KILN_TRY(m.ValidateStorage());
  // Ready is withdrawn before any of the new manifest is applied, so it does not vouch for tables
  // that have yet to be synced.
  if (status_->appliedManifestVersion.load() != m.ManifestVersion) status_->ready.store(false);
  // An empty SourceInstance, once stored, would make checkIdentity take the next pass for a first
  // one and miss a change of source.
  if (m.SourceInstance.empty() || m.TerminalID.empty() || m.AppCode.empty() || m.SourceGeneration <= 0) {
    return kiln::Error::New("QEVA终端清单缺少源身份或终端身份");
  }

  // Outlives the locked block because syncTables needs it; the tables are synced after the lock is
  // released, so long downloads do not hold up the catalog loop.
  upstream::Versions versions;
  {
    // The catalog loop must never see a manifest, schema or plan half applied.
    std::unique_lock<std::mutex> catalogLock(*catalogMu_);
    // Only the last write of this block stores an unblocked plan, so a pass that fails on the way
    // does not open it.
    KILN_TRY(store::SetRuntimeCatalogPlan(st, store::RuntimeCatalogPlan{.Blocked = true}));
    // Must run while the stored manifest is still the previous one. After the write further down,
    // old and new could no longer be told apart.
    auto identity = checkIdentity(m);
    if (!identity.ok()) return identity.error();

    auto contract = client_->FetchSchemas(ctx);
    if (!contract.ok()) return kiln::Wrap("读取QEVA终端结构契约", contract.error());
    // With equal counts and no repeated names, matching each contract collection below also covers
    // every table of the manifest.
    if (contract->Collections.size() != m.Tables.size()) {
      return kiln::Error::New("QEVA结构契约与终端清单表数量不一致");
    }
    for (const auto& c : contract->Collections) {
      const upstream::Table* match = nullptr;
      for (const auto& t : m.Tables) {
        if (t.Collection == c.Collection) {
          match = &t;
          break;
        }
      }
      if (match == nullptr || match->CollectionID != c.CollectionID || match->SchemaSHA256 != c.SchemaSHA256 ||
          match->MutationPolicySHA256 != c.MutationPolicySHA256) {
        return kiln::Error::New(fmt::format("QEVA Collection {}清单与结构契约不一致", c.Collection));
      }
    }
    if (kiln::Error err = st.ApplySchemas(contract->ContractVersion, contract->Collections)) {
      return kiln::Wrap("应用QEVA终端结构", err);
    }
    std::vector<std::string> names;
    names.reserve(m.Tables.size());
    for (const auto& t : m.Tables) names.push_back(t.Collection);
    if (kiln::Error err = st.ReconcileManifest(names)) return kiln::Wrap("应用QEVA终端清单", err);
    // Done before the new manifest is stored: if a reset fails, the old audience is still on
    // record and the next pass finds the change again. Tables the manifest does not list are
    // skipped.
    if (identity->audienceChanged) {
      for (std::string_view dict : kDictionaryTables) {
        if (std::find(names.begin(), names.end(), dict) == names.end()) continue;
        if (kiln::Error err = st.ResetTable(dict)) {
          return kiln::Wrap(fmt::format("终端App范围变化时重置{}", dict), err);
        }
      }
    }
    // Stored first and published second, so the status does not name a version the store failed to
    // take.
    KILN_TRY(st.PutMeta(store::kMetaManifest, m));
    status_->appliedManifestVersion.store(m.ManifestVersion);

    auto keys = client_->FetchJWKS(ctx);
    if (!keys.ok()) return kiln::Wrap("同步QEVA终端验签公钥", keys.error());
    KILN_TRY(st.PutMeta(store::kMetaJWKS, *keys));
    // An absent key set is stored too but not announced. The callback follows the write, so it
    // hears only of keys the store has accepted.
    if (signingKeysStored_ && keys->has_value()) signingKeysStored_(**keys);

    auto v = client_->FetchVersions(ctx);
    if (!v.ok()) return v.error();
    versions = std::move(*v);
    // Targets must belong to the manifest just applied. If it changed between the two requests,
    // the pass fails here, before a table is synced against mismatched versions.
    if (versions.ManifestVersion != m.ManifestVersion) {
      return kiln::Error::New("QEVA终端清单在版本校对期间发生变化");
    }
    // A regressed checkpoint is cleared while the plan is still blocked; only then is the plan
    // opened with this manifest's targets.
    KILN_TRY(checkCatalogRegression(versions));
    KILN_TRY(store::SetRuntimeCatalogPlan(
        st, store::RuntimeCatalogPlan{.Blocked = false, .ManifestVersion = m.ManifestVersion, .Targets = versions.Tables}));
  }
  // Sent after the lock is released, so the woken catalog loop need not wait for this pass to let
  // go of it.
  requestCatalogPublish();
  return syncTables(ctx, m, versions);
}

// Drops only as much as the difference calls for: the dictionary catalog, the runtime catalog with
// its checkpoint, or the whole replica. The caller holds catalogMu_ and has not yet stored the new
// manifest.
kiln::Result<SyncPass::IdentityOutcome> SyncPass::checkIdentity(const upstream::Manifest& next) {
  const store::Store& st = *store_;
  upstream::Manifest prev;
  if (kiln::Error err = st.Meta(store::kMetaManifest, prev)) {
    // Only a missing manifest means a first pass. Any other failure ends the pass before anything
    // is reset, so a passing read error can never skip a reset the new identity requires.
    if (err.Is(kiln::db::ErrNoRows())) return IdentityOutcome{};
    return err;
  }
  if (prev.SourceInstance.empty()) return IdentityOutcome{};

  const bool identityChanged = prev.SourceInstance != next.SourceInstance || prev.TerminalID != next.TerminalID ||
                               prev.AppCode != next.AppCode || prev.TokenIssuer != next.TokenIssuer;
  // Only a lower generation counts: going from 5 to 4 forces a full reset, going from 5 to 6 keeps
  // the stored data.
  const bool regressed = next.SourceGeneration < prev.SourceGeneration;
  const bool sameAudience = SameDictionaryAudience(prev.ConsumerApps, next.ConsumerApps);
  // The dictionary catalog goes on lighter grounds than the runtime catalog: a new manifest
  // version alone is enough.
  if (identityChanged || regressed || prev.ManifestVersion != next.ManifestVersion || !sameAudience) {
    dictionaryCatalog_->Invalidate();
  }
  const bool runtimeChanged =
      identityChanged || regressed || store::RuntimeCatalogAssignmentChanged(prev, next);
  if (runtimeChanged) {
    catalog_->Invalidate();
    KILN_TRY(store::ClearRuntimeCatalog(st));
  }
  if (identityChanged || regressed) {
    kiln::log::Warn("同步副本身份变更，必须重新初始化",
                    {{"identity_changed", identityChanged}, {"generation_regressed", regressed}});
    if (kiln::Error err = st.ResetAll()) return kiln::Wrap("重置已变更的QEVA源副本", err);
    if (signingKeysCleared_) signingKeysCleared_();
    // The replica has just been reset as a whole, so audienceChanged stays false and SyncAll does
    // not reset the dictionary tables a second time.
    return IdentityOutcome{};
  }
  return IdentityOutcome{.audienceChanged = !sameAudience};
}

kiln::Error SyncPass::checkCatalogRegression(const upstream::Versions& versions) {
  for (const auto& [table, upstreamVersion] : versions.Tables) {
    if (!store::IsRuntimeCatalogTable(table)) continue;
    auto s = store_->ExistingState(table);
    if (!s.ok()) {
      // A table without a state has applied nothing yet, so it cannot have regressed.
      if (s.error().Is(kiln::db::ErrNoRows())) continue;
      return s.error();
    }
    // With Applied 50, an upstream version of 40 is a regression. With a cursor open towards
    // Target 80, 70 is one too, as the unfinished range reaches past it; without a cursor, 70 is
    // ordinary progress.
    if (upstreamVersion < s->Applied || (!s->Cursor.empty() && upstreamVersion < s->Target)) {
      catalog_->Invalidate();
      // The checkpoint is cleared as a whole, so the first regressed table settles it and the rest
      // need no check.
      return store::ClearRuntimeCatalog(*store_);
    }
  }
  return {};
}

// Tables are synced one at a time, and the first failure ends the pass, leaving the later ones for
// another pass.
kiln::Error SyncPass::syncTables(const kiln::Context& ctx, const upstream::Manifest& manifest,
                                const upstream::Versions& versions) {
  const auto tables = LoginFirstTables(manifest.Tables);
  NextTablePage next;  // dropped (its fetch cancelled) on every way out
  for (size_t i = 0; i < tables.size(); ++i) {
    const std::string& table = tables[i].Collection;
    auto target = versions.Tables.find(table);
    if (target == versions.Tables.end()) {
      return kiln::Error::New(fmt::format("QEVA版本响应缺少清单表{}", table));
    }
    // Forgets what the previous round announced, so the last table, or one followed by a table
    // without a version, has nothing to fetch ahead.
    next.SetNext({}, 0);
    if (i + 1 < tables.size()) {
      auto after = versions.Tables.find(tables[i + 1].Collection);
      // A missing version is passed over here; it becomes an error when that table's own turn
      // comes.
      if (after != versions.Tables.end()) next.SetNext(tables[i + 1].Collection, after->second);
    }
    if (kiln::Error err = SyncTable(ctx, table, target->second, &next)) {
      // Handed on unwrapped, since it is no failure of this table and callers must still recognise
      // it.
      if (err.Is(ErrSyncSuperseded())) return err;
      // syncTable has already marked the table "failed".
      return kiln::Wrap(fmt::format("同步{}", table), err);
    }
    // Asked for after each catalog table, so publication need not wait for the rest of the pass.
    if (store::IsRuntimeCatalogTable(table)) requestCatalogPublish();
    // Also checked after the last table: a request that came in by then makes the pass count as
    // superseded even though every table reached its target.
    if (syncRequested()) return ErrSyncSuperseded();
  }
  return {};
}

}  // namespace slot::replica
