// Native record writes through the in-process runner, over the real store on a temporary
// directory, with a verifier that accepts one fixed token:
//   JsonCreate/0       - POST of a JSON record to a local collection of 10 fields
//   JsonCreate/1       - the same record saved by a bare db::SaveRecord loop (the floor: every save
//                        is one transaction with a FULL-synchronous commit)
//   MultipartCreate    - POST of a multipart record with one 1 MiB file; reports the process's
//                        peak RSS and how much the creates raised it
//   ForwardedCreate/0  - POST to a mirrored collection, forwarded to the simulated upstream
//   ForwardedCreate/1  - the same create sent with upstream::Client::MutateCollection directly
// Each benchmark reports the median of its repetitions.

#include <benchmark/benchmark.h>

#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <memory>
#include <stdexcept>
#include <string>

#include "kiln/db/collections.h"
#include "kiln/db/records.h"
#include "kiln/http/in_process.h"
#include "kiln/http/router.h"
#include "localapi/api.h"
#include "localapi/store_mirror.h"
#include "localapi/store_site.h"
#include "sim/upstream.h"
#include "upstream/client.h"

namespace {

using namespace slot::localapi;

// One shared Bench joins a real store, a simulated upstream and the API. Requests made with Do
// pass through the router to API::NativeCollections, which saves records of the tav3_ collections
// locally and forwards creates on qeva_space_rooms to the upstream. The variants with argument 1
// skip the router and the API and call the database layer or the upstream client themselves, so
// the difference between the two arguments is the cost of the handler path. Created records are
// not removed, so the tables grow while the benchmarks run.
constexpr std::string_view kToken = "bench-token";
constexpr std::string_view kJTI = "bench-session";
constexpr std::string_view kManifest = R"({"app_code":"qeva_terminal","consumer_apps":[]})";
constexpr std::string_view kBoundary = "bench-boundary";

// The claims have to agree with the rest of the fixture: JWTID is the one id OneSession answers
// to, Subject is the user of that session, and Audience is the app_code of kManifest.
class FixedVerifier final : public slot::localauth::TokenVerifier {
 public:
  kiln::Result<slot::localauth::Claims> Verify(const kiln::Context&, std::string_view token) override {
    if (token != kToken) return kiln::Error::New("Token签名无效");
    slot::localauth::Claims c;
    c.Subject = "u1";
    c.Audience = "qeva_terminal";
    c.JWTID = std::string(kJTI);
    return c;
  }
};

// One live login session; nothing else is asked of the session database here.
class OneSession final : public SessionStore {
 public:
  // Filled by the Bench constructor once the upstream has issued the token; the direct variant of
  // ForwardedCreate reads it from here too.
  std::string upstreamToken;
  kiln::Error PutSession(std::string_view, std::string_view, std::string_view, std::int64_t) override { return {}; }
  // Any id but kJTI yields the no-rows error, as a lookup in an empty table would. The session is
  // built anew on each call, so it carries the current upstreamToken.
  kiln::Result<LoginSession> Session(std::string_view jti) override {
    if (jti != kJTI) return kiln::db::ErrNoRows();
    return LoginSession{std::string(kJTI), "u1", upstreamToken, 4102444800};
  }
  kiln::Error PutRememberSession(std::string_view, const RememberSession&) override { return kiln::db::ErrNoRows(); }
  kiln::Result<RememberSession> FindRememberSession(std::string_view) override { return kiln::db::ErrNoRows(); }
  kiln::Error DeleteRememberSession(std::string_view) override { return {}; }
  kiln::Result<slot::store::SSOState> SSOStateOperation(std::string_view, const slot::store::SSOState&) override {
    return kiln::db::ErrNoRows();
  }
};

// WaitForVersions returns an empty Error at once and Ready is constantly true, so no replication
// wait enters the measured time of a forwarded create.
class NoReplica final : public ReplicationStatus {
 public:
  void Trigger() override {}
  bool Ready() const override { return true; }
  kiln::Error WaitForVersions(const kiln::Context&, const std::map<std::string, std::int64_t>&) override { return {}; }
  boost::json::object ProbeStatus() const override { return {}; }
  boost::json::object Status() const override { return {}; }
};

// An empty Error passes. Nothing here catches the exception, so a failed setup step or bare save
// ends the run instead of producing a figure.
void check(const kiln::Error& e) {
  if (e) throw std::runtime_error(e.Text());
}

// Returns a JSON array of field definitions, text for even numbers and number for odd ones.
// tenValues follows the same names and the same alternation, so the two must change together.
std::string tenFields() {
  std::string fields;
  for (int i = 0; i < 10; ++i) {
    fields += std::string(i ? "," : "") + R"({"name":"field_)" + std::to_string(i) + R"(","type":")" +
              (i % 2 ? "number" : "text") + R"("})";
  }
  return "[" + fields + "]";
}

// Odd fields get i * 7 as a bare number and even ones a quoted string: field_1 is 7, field_2 is
// "value number 2", field_9 is 63.
std::string tenValues() {
  std::string body = "{";
  for (int i = 0; i < 10; ++i) {
    body += std::string(i ? "," : "") + "\"field_" + std::to_string(i) + "\":" +
            (i % 2 ? std::to_string(i * 7) : "\"value number " + std::to_string(i) + "\"");
  }
  return body + "}";
}

struct Bench {
  Bench() {
    check(site.Err());
    // The local definition and the upstream table added below share this name, and ForwardedCreate
    // posts to it. Its single column is the one that benchmark's body fills.
    site.Define("qeva_space_rooms", {{"rooms_no", "text"}});
    check(site.Apply());
    check(site.Store().PutMetaJSON("manifest", kManifest));
    // Two collections with identical fields, one for the API and one for the bare loop, so the
    // rows of one variant do not enlarge the table of the other.
    for (const char* name : {"tav3_bench_api", "tav3_bench_bare"}) {
      kiln::db::Collection c = kiln::db::Collection::NewBase(name);
      check(kiln::db::DecodeCollectionJSONOver(c, R"({"fields":)" + tenFields() + "}"));
      check(kiln::db::SaveCollection(site.Store().App(), c));
    }
    // The field names title and doc are the part names of the multipart body in MultipartCreate.
    kiln::db::Collection files = kiln::db::Collection::NewBase("tav3_bench_files");
    check(kiln::db::DecodeCollectionJSONOver(
        files, std::string_view(R"({"fields":[{"name":"title","type":"text"},{"name":"doc","type":"file","maxSelect":1}]})")));
    check(kiln::db::SaveCollection(site.Store().App(), files));

    // The upstream is running before its base URL, credentials and token are read for the client
    // and the session.
    check(up.Start());
    up.AddTable({.name = "qeva_space_rooms", .collection_id = "pbc_rooms0000001"});
    up.SetPublishOnWrite(false);
    up.SetLogLimit(16);
    // Issued for the same user and app as the claims of FixedVerifier.
    sessions.upstreamToken = up.IssueUpstreamToken("u1", "qeva_terminal");
    slot::config::Config cfg;
    cfg.QEVABaseURL = up.BaseURL();
    cfg.ClientID = up.ClientID();
    cfg.ClientSecret = up.ClientSecret();
    cfg.RequestTimeout = std::chrono::seconds(30);
    cfg.MaxResponseSize = 1 << 20;
    cfg.AllowInsecure = true;
    client = std::make_unique<slot::upstream::Client>(cfg);

    mirror = std::make_unique<StoreMirror>(site.Store());
    // These are raw pointers to members of this Bench, which stays the owner. The router's handler
    // also captures this, so the object must stay at one address.
    APIDeps d;
    d.client = client.get();
    d.sessions = &sessions;
    d.verifier = &verifier;
    d.replica = &replica;
    d.mirror = mirror.get();
    d.store = &site.Store();
    d.localPrefix = "tav3_";
    d.maxBody = 41943040;
    api = std::make_unique<API>(d);
    router.BindFunc([this](kiln::http::RequestEvent& e) -> kiln::Error { return api->NativeCollections(e); });
  }
  // A destructor body runs before the members are destroyed, so the upstream is stopped while the
  // client and the API still exist.
  ~Bench() { up.Stop(); }

  // The caller passes the content type because a multipart request has to name its boundary there.
  kiln::http::InProcessReply Do(std::string method, std::string target, std::string body, std::string contentType) {
    kiln::http::InProcessRequest r;
    r.method = std::move(method);
    r.target = std::move(target);
    r.body = std::move(body);
    r.headers = {{"Authorization", "Bearer " + std::string(kToken)}, {"Content-Type", std::move(contentType)}};
    // The same 40 MiB as maxBody above; the multipart body of slightly over 1 MiB fits well within
    // both limits.
    r.max_body_bytes = 41943040;
    return kiln::http::ServeInProcess(router, r);
  }

  slot::localapi::testing::StoreSite site;
  slot::sim::Upstream up;
  FixedVerifier verifier;
  OneSession sessions;
  NoReplica replica;
  std::unique_ptr<slot::upstream::Client> client;
  std::unique_ptr<StoreMirror> mirror;
  std::unique_ptr<API> api;
  kiln::http::Router router;
};

Bench& B() {
  static Bench* b = new Bench();
  return *b;
}

// Linux gives ru_maxrss in KiB, so 204800 becomes 200 MiB. The value is a high-water mark for the
// whole process and never falls. On Windows it is 0, which makes both memory counters 0.
double peakRSSMiB() {
#ifndef _WIN32
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
#else
  return 0;
#endif
}

void JsonCreate(benchmark::State& state) {
  Bench& b = B();
  const std::string body = tenValues();
  if (state.range(0) == 0) {
    for (auto _ : state) {
      auto r = b.Do("POST", "/api/collections/tav3_bench_api/records", body, "application/json");
      if (r.status != 200) state.SkipWithError(r.body.c_str());
    }
  } else {
    // The collection lookup and the JSON parsing are done once, ahead of the loop; the timed part
    // is filling the record and saving it.
    auto c = kiln::db::FindCollectionByNameOrId(b.site.Store().App(), "tav3_bench_bare");
    check(c.error());
    const boost::json::value values = boost::json::parse(body);
    for (auto _ : state) {
      // A new Record in each pass makes each save a create, matching what the POST variant does.
      kiln::db::Record r(*c);
      for (const auto& m : values.as_object()) (void)r.SetFromJSON(m.key(), m.value());
      check(kiln::db::SaveRecord(b.site.Store().App(), r));
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(JsonCreate)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->Repetitions(9)->ReportAggregatesOnly(true);

void MultipartCreate(benchmark::State& state) {
  Bench& b = B();
  // Taken before the file and the body are built, so their memory counts as growth. A repetition
  // that starts after a higher peak reports only what it adds beyond that peak.
  const double before = peakRSSMiB();
  std::string file(1 << 20, 'x');
  // Puts a varying letter at each 97th byte: 'a' at 0, 't' at 97 (97 % 26 is 19), 'm' at 194. The
  // file holds letters only, so the hyphenated boundary cannot occur inside it.
  for (size_t i = 0; i < file.size(); i += 97) file[i] = static_cast<char>('a' + i % 26);
  // Each delimiter is the boundary with "--" in front, and the last one also ends in "--". The
  // empty line after a part's header starts its content; the CRLF before a delimiter belongs to
  // the delimiter, not to the file.
  const std::string body = "--" + std::string(kBoundary) +
                           "\r\nContent-Disposition: form-data; name=\"title\"\r\n\r\nbench\r\n--" +
                           std::string(kBoundary) +
                           "\r\nContent-Disposition: form-data; name=\"doc\"; filename=\"big.txt\"\r\n\r\n" + file +
                           "\r\n--" + std::string(kBoundary) + "--";
  // The header names the boundary without the leading "--" of the delimiters.
  const std::string type = "multipart/form-data; boundary=" + std::string(kBoundary);
  for (auto _ : state) {
    auto r = b.Do("POST", "/api/collections/tav3_bench_files/records", body, type);
    if (r.status != 200) state.SkipWithError(r.body.c_str());
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["peak_rss_MiB"] = peakRSSMiB();
  // What the creates added to the high-water mark: the benchmark's own request body (1 MiB), the
  // in-process runner's copy of it that becomes the request's body, and whatever the handler adds.
  state.counters["peak_rss_growth_MiB"] = peakRSSMiB() - before;
}
BENCHMARK(MultipartCreate)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);

void ForwardedCreate(benchmark::State& state) {
  Bench& b = B();
  const std::string body = R"({"rooms_no":"bench"})";
  if (state.range(0) == 0) {
    for (auto _ : state) {
      auto r = b.Do("POST", "/api/collections/qeva_space_rooms/records", body, "application/json");
      // A forwarded create is expected to answer 201, as the direct call below does, whereas the
      // local creates above answer 200.
      if (r.status != 201) state.SkipWithError(r.body.c_str());
    }
  } else {
    // The request is filled once outside the loop, with the token OneSession hands to the API, so
    // both variants act for the same upstream user.
    slot::upstream::MutationRequest m;
    m.Token = b.sessions.upstreamToken;
    m.Source = "qeva_terminal";
    m.ContentType = "application/json";
    m.RequestID = "bench-request-0001";
    m.Body = body;
    for (auto _ : state) {
      auto r = b.client->MutateCollection(kiln::Context::Background(), "POST", "qeva_space_rooms", "", m);
      // ok() is tested first, so the status is read only when the call produced a reply.
      if (!r.ok() || r->Status != 201) state.SkipWithError("direct mutation failed");
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(ForwardedCreate)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->Repetitions(9)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
