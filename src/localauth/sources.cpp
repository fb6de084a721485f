/*
 * Feeds the verifier from the mirror store and the upstream client. The AuthStore defaults derive
 * Manifest, Applied and SmallTable from the direct reads, so another source has to supply only the
 * pure calls, while StoreAuthSource overrides all three with what the store keeps. Read errors
 * pass through unchanged, which lets the verifier tell kiln::db::ErrNoRows() from an outage.
 */
#include "localauth/sources.h"

#include "kiln/json/record.h"
#include "upstream/client.h"
#include "upstream/records.h"

namespace slot::localauth {

namespace db = kiln::db;

kiln::Result<std::string> StoreAuthSource::MetaJSON(std::string_view key) const { return store_.MetaJSON(key); }

kiln::Error StoreAuthSource::PutMetaJSON(std::string_view key, std::string_view json) const {
  return store_.PutMetaJSON(key, json);
}

kiln::Result<store::State> StoreAuthSource::ExistingState(std::string_view table) const {
  return store_.ExistingState(table);
}

// The verifier reads the caller's own rows on every request; they change only with a commit.
kiln::Result<db::RecordMap> StoreAuthSource::Get(std::string_view collection, std::string_view id) const {
  // Handed back by value, so checkUser can move the row out without disturbing what the store
  // remembers.
  return *store_.RememberedGet(collection, id);
}

kiln::Result<std::vector<db::RecordMap>> StoreAuthSource::ListFiltered(std::string_view collection,
                                                                       std::string_view filter,
                                                                       std::string_view sort,
                                                                       const db::Params& params) const {
  return *store_.RememberedListFiltered(collection, filter, sort, params);
}

kiln::Result<std::shared_ptr<const upstream::Manifest>> AuthStore::Manifest() const {
  auto text = MetaJSON(store::kMetaManifest);
  if (!text.ok()) return text.error();
  auto m = std::make_shared<upstream::Manifest>();
  if (kiln::Error err = kiln::json::DecodeInto(*text, *m)) return err;
  return std::shared_ptr<const upstream::Manifest>(std::move(m));
}

kiln::Result<int64_t> AuthStore::Applied(std::string_view table) const {
  auto state = ExistingState(table);
  if (!state.ok()) return state.error();
  return state->Applied;
}

kiln::Result<std::shared_ptr<const std::vector<db::RecordMap>>> AuthStore::SmallTable(std::string_view collection) const {
  auto rows = ListFiltered(collection, "", "+id", {});
  if (!rows.ok()) return rows.error();
  return std::make_shared<const std::vector<db::RecordMap>>(std::move(*rows));
}

kiln::Result<std::shared_ptr<const upstream::Manifest>> StoreAuthSource::Manifest() const {
  auto m = store_.Manifest();
  if (!m.ok()) return m.error();
  // The pointer aims at the inner Manifest but shares ownership of the whole kept object, so
  // nothing is copied and the manifest stays alive for a request even if the store replaces it
  // meanwhile.
  return std::shared_ptr<const upstream::Manifest>(*m, &(*m)->Manifest);
}

kiln::Result<int64_t> StoreAuthSource::Applied(std::string_view table) const {
  auto states = store_.States();
  if (!states.ok()) return states.error();
  auto it = (*states)->find(table);
  // Must be the same error the default Applied gives for a table without state, because
  // VerifyCaller turns it into a lagging answer instead of an outage.
  if (it == (*states)->end()) return db::ErrNoRows();
  return it->second.Applied;
}

kiln::Result<std::shared_ptr<const std::vector<db::RecordMap>>> StoreAuthSource::SmallTable(
    std::string_view collection) const {
  return store_.CachedList(collection);
}

kiln::Result<std::optional<boost::json::object>> ClientKeySource::JWKS(const kiln::Context& ctx) {
  return client_.FetchJWKS(ctx);
}

}  // namespace slot::localauth
