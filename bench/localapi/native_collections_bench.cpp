// The native collections API through the in-process runner, over the real store on a temporary
// directory, with a verifier that accepts one fixed token:
//   ListCollections   - GET "/api/collections" with 200 local collections of the caller's prefix
//                       and 300 mirrored ones (250 active, 50 retired), all listed but the retired;
//                       /0 with a manifest of one app, /1 with the 20-app manifest of the app
//                       storage benchmark (each listed local collection asks for the manifest)
//   CreateAndDelete   - POST of a 10-field collection, then DELETE of it
// Each benchmark reports the median of its repetitions.

#include <benchmark/benchmark.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "kiln/db/collections.h"
#include "kiln/http/in_process.h"
#include "kiln/http/router.h"
#include "localapi/api.h"
#include "localapi/large_manifest.h"
#include "localapi/store_mirror.h"
#include "localapi/store_site.h"

namespace {

using namespace slot::localapi;

// Both benchmarks work on one lazily built Bench, which holds the seeded store, the mirror over it
// and the API. Do adds the fixed token to each request and sends it through the router straight to
// API::NativeCollections. Because the store is shared, the manifest that ListCollections writes
// stays in place for whatever runs next, and CreateAndDelete removes what it makes. Setup failures
// throw through check, while an unexpected HTTP status is reported with SkipWithError.
constexpr std::string_view kToken = "bench-token";
constexpr std::string_view kSmallManifest = R"({"app_code":"qeva_terminal","consumer_apps":[]})";

// The audience equals the app_code of kSmallManifest, so the caller is the terminal's own app; a
// token that differs in any byte gets an error and no claims.
class FixedVerifier final : public slot::localauth::TokenVerifier {
 public:
  kiln::Result<slot::localauth::Claims> Verify(const kiln::Context&, std::string_view token) override {
    if (token != kToken) return kiln::Error::New("Token签名无效");
    slot::localauth::Claims c;
    c.Subject = "u1";
    c.Audience = "qeva_terminal";
    return c;
  }
};

void check(const kiln::Error& e) {
  if (e) throw std::runtime_error(e.Text());
}

struct Bench {
  Bench() {
    check(site.Err());
    // Counting from 1000 keeps each suffix at four digits, so the names run from qeva_mirror_1000
    // to qeva_mirror_1299 and sort in numeric order.
    for (int i = 0; i < 300; ++i) site.Define("qeva_mirror_" + std::to_string(1000 + i), {{"name", "text"}});
    check(site.Apply());
    // Retires qeva_mirror_1000 to qeva_mirror_1049, leaving 250 active. This has to follow Apply:
    // an UPDATE that matches no row is not an SQL error, so check would not notice rows that are
    // not there yet.
    for (int i = 0; i < 50; ++i) {
      auto n = site.Store()
                   .App()
                   .NewQuery(
                       "UPDATE slot_sync_collections SET slot_sync_collections_status = 'retired' "
                       "WHERE slot_sync_collections_name = {:n}")
                   .Bind({{"n", "qeva_mirror_" + std::to_string(1000 + i)}})
                   .Execute();
      check(n.error());
    }
    check(site.Store().PutMetaJSON("manifest", kSmallManifest));
    // The names tav3_local_1000 to tav3_local_1199 must begin with the localPrefix set below to
    // count as the caller's own.
    for (int i = 0; i < 200; ++i) {
      kiln::db::Collection c = kiln::db::Collection::NewBase("tav3_local_" + std::to_string(1000 + i));
      check(kiln::db::DecodeCollectionJSONOver(c, std::string_view(R"({"fields":[{"name":"title","type":"text"},
                                                                {"name":"amount","type":"number"}]})")));
      check(kiln::db::SaveCollection(site.Store().App(), c));
    }
    mirror = std::make_unique<StoreMirror>(site.Store());
    // The dependencies are raw pointers into this Bench, which keeps ownership, so its members
    // must live as long as the API is used.
    APIDeps d;
    d.verifier = &verifier;
    d.mirror = mirror.get();
    d.store = &site.Store();
    d.localPrefix = "tav3_";
    d.maxBody = 41943040;
    api = std::make_unique<API>(d);
    router.BindFunc([this](kiln::http::RequestEvent& e) -> kiln::Error { return api->NativeCollections(e); });
  }

  kiln::http::InProcessReply Do(std::string method, std::string target, std::string body = {}) {
    kiln::http::InProcessRequest r;
    r.method = std::move(method);
    r.target = std::move(target);
    r.body = std::move(body);
    r.headers = {{"Authorization", "Bearer " + std::string(kToken)}};
    // Tests r.body because body has already been moved from. A GET or DELETE without a body
    // therefore carries no Content-Type.
    if (!r.body.empty()) r.headers.emplace_back("Content-Type", "application/json");
    return kiln::http::ServeInProcess(router, r);
  }

  testing::StoreSite site;
  FixedVerifier verifier;
  std::unique_ptr<StoreMirror> mirror;
  std::unique_ptr<API> api;
  kiln::http::Router router;
};

// The first call builds the fixture. Both benchmarks call it ahead of their timed loop, so the
// seeding is not measured.
Bench& B() {
  static Bench* b = new Bench();
  return *b;
}

void ListCollections(benchmark::State& state) {
  Bench& b = B();
  check(b.site.Store().PutMetaJSON("manifest", state.range(0) == 0 ? kSmallManifest : testing::LargeManifest()));
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto r = b.Do("GET", "/api/collections");
    if (r.status != 200) state.SkipWithError(r.body.c_str());
    bytes = r.body.size();
  }
  // A further request after the loop keeps the JSON parsing out of the timing. The fixture
  // supplies 200 local and 250 active mirrored collections, 450 together.
  state.counters["items"] = static_cast<double>(b.Do("GET", "/api/collections").JSON().at("totalItems").as_int64());
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(ListCollections)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Repetitions(15)->ReportAggregatesOnly(true);

void CreateAndDelete(benchmark::State& state) {
  Bench& b = B();
  std::string fields;
  for (int i = 0; i < 10; ++i) {
    // Even numbers become text fields and odd ones number fields: field_0 is text, field_1 is
    // number. The comma is left out only before the first.
    fields += std::string(i ? "," : "") + R"({"name":"field_)" + std::to_string(i) + R"(","type":")" +
              (i % 2 ? "number" : "text") + R"("})";
  }
  const std::string body = R"({"name":"tav3_bench_made","fields":[)" + fields + "]}";
  for (auto _ : state) {
    auto made = b.Do("POST", "/api/collections", body);
    if (made.status != 200) state.SkipWithError(made.body.c_str());
    // The name is the same in each pass, so the collection has to be gone before the next POST.
    // The reported time covers the pair of requests.
    auto gone = b.Do("DELETE", "/api/collections/tav3_bench_made");
    if (gone.status != 204) state.SkipWithError(gone.body.c_str());
  }
}
BENCHMARK(CreateAndDelete)->Unit(benchmark::kMillisecond)->Repetitions(15)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
