// The app storage rules over the real store, with a stored manifest of 20 consumer apps, 4 storage
// namespaces and 40 table policies, for a member app reading one hotel-scoped record of a shared
// table (the check a shared record list makes once per candidate):
//   SharedRecord/decode_each_call  - the manifest read and decoded for every call, and a fresh read
//                                    authorizer for every hotel check
//   SharedRecord/commit_cache      - the store's decoded manifest, refreshed on commit (what the
//                                    server uses); one read authorizer for all calls (one request)
//   SharedRecord/decoded_once      - one decoded manifest handed out without asking the store (the
//                                    floor), one read authorizer
//   LocalPrefix/...                - the prefix lookup of each call, with the same sources

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "localapi/app_storage.h"
#include "localapi/large_manifest.h"
#include "localapi/store_mirror.h"
#include "localapi/store_site.h"
#include "store/store.h"

namespace {

using namespace slot::localapi;

testing::StoreSite& Site() {
  static testing::StoreSite* site = [] {
    auto* s = new testing::StoreSite();
    testing::DefineAuthorizationTables(*s);
    auto check = [](const kiln::Error& e) {
      if (e) throw std::runtime_error(e.Text());
    };
    check(s->Err());
    check(s->Apply());
    check(s->Put("sys_auth_roles", R"([{"id":"r1","roles_code":"STAFF","roles_status":"active"}])"));
    check(s->Put("sys_auth_permission_modules",
                 R"([{"id":"mp","permission_modules_code":"project_domain","permission_modules_status":"active"}])"));
    check(s->Put("sys_auth_role_permissions",
                 R"([{"id":"p1","role_permissions_role":"r1","role_permissions_module":"mp",
                      "role_permissions_level":"read","role_permissions_status":"active"}])"));
    check(s->Put("sys_auth_user_roles",
                 R"([{"id":"b1","user_roles_user":"u1","user_roles_role":"r1","user_roles_status":"active",
                      "user_roles_scope":"hotel","user_roles_hotel":"h1","user_roles_children":true}])"));
    check(s->Put("qeva_app_catalog", R"([{"id":"c1","catalog_code":"app_ns3_2"}])"));
    check(s->Put("qeva_space_hotel_groups", R"([{"id":"g1","hotel_groups_parent":""}])"));
    check(s->Put("qeva_space_hotels", R"([{"id":"h1","hotels_group":"g1","hotels_status":"active"}])"));
    check(s->Store().PutMetaJSON("manifest", testing::LargeManifest()));
    return s;
  }();
  return *site;
}

// Reads the stored text and decodes it on every call.
ManifestSource decodeEachCall(const slot::store::Store& store) {
  return [&store]() -> kiln::Result<StoredManifestPtr> {
    auto text = store.MetaJSON(slot::store::kMetaManifest);
    if (!text.ok()) return text.error();
    return decodeStoredManifest(*text);
  };
}

ManifestSource decodedOnce(const slot::store::Store& store) {
  auto once = StoreManifestSource(store)();
  if (!once.ok()) throw std::runtime_error(once.error().Text());
  StoredManifestPtr m = *once;
  return [m]() -> kiln::Result<StoredManifestPtr> { return m; };
}

enum Mode { kDecodeEachCall, kCommitCache, kDecodedOnce };

ManifestSource sourceFor(int mode) {
  const auto& store = Site().Store();
  if (mode == kCommitCache) return StoreManifestSource(store);
  if (mode == kDecodedOnce) return decodedOnce(store);
  return decodeEachCall(store);
}

void SharedRecord(benchmark::State& state) {
  const int mode = static_cast<int>(state.range(0));
  StoreMirror mirror(Site().Store());
  AppStorage storage(sourceFor(mode), "tav3_", &mirror);
  slot::localauth::Claims claims;
  claims.Audience = "app_ns3_2";
  claims.Subject = "u1";
  const RecordMap record{{"id", "rec1"}, {"rec_hotel", "h1"}, {"rec_user", "u1"}};
  RequestReadAuthorizer requestAuthz(mirror, claims.Subject, claims.Audience);
  RequestReadAuthorizer* authz = mode == kDecodeEachCall ? nullptr : &requestAuthz;
  for (auto _ : state) {
    const bool ok = storage.sharedRecordAllowed("shared3_table9", record, false, claims, authz);
    if (!ok) state.SkipWithError("record refused");
    benchmark::DoNotOptimize(ok);
  }
  state.SetLabel(mode == kDecodeEachCall  ? "decode_each_call"
                 : mode == kCommitCache ? "commit_cache"
                                          : "decoded_once");
}
BENCHMARK(SharedRecord)->Arg(kDecodeEachCall)->Arg(kCommitCache)->Arg(kDecodedOnce)->Unit(benchmark::kMicrosecond);

void LocalPrefix(benchmark::State& state) {
  const int mode = static_cast<int>(state.range(0));
  AppStorage storage(sourceFor(mode), "tav3_", nullptr);
  slot::localauth::Claims claims;
  claims.Audience = "solo3";
  for (auto _ : state) {
    auto prefix = storage.localPrefixFor(claims);
    if (!prefix.ok()) state.SkipWithError(prefix.error().Text().c_str());
    benchmark::DoNotOptimize(prefix);
  }
  state.SetLabel(mode == kDecodeEachCall  ? "decode_each_call"
                 : mode == kCommitCache ? "commit_cache"
                                          : "decoded_once");
}
BENCHMARK(LocalPrefix)->Arg(kDecodeEachCall)->Arg(kCommitCache)->Arg(kDecodedOnce)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
