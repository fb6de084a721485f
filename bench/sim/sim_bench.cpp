// How fast the simulated upstream serves record pages, so slot benchmarks against it can tell
// whether the upstream side is what they measure. Pages of a generated 200,000-record site.

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <boost/json.hpp>
#include <memory>
#include <string>

#include "sim/site.h"
#include "sim/upstream.h"

namespace {

// Holds one running upstream. The site is filled before Start, so a request cannot meet a
// half-built table, and a failed start aborts the run, as there would be nothing to measure.
struct Served {
  slot::sim::Upstream up;
  std::string token;
  Served() {
    slot::sim::BuildSite(up, {.size = slot::sim::SiteSizeForRecords(200000)});
    if (up.Start()) std::abort();
  }
};

// The first call builds the site and starts the server, so it has to come ahead of the timing
// loop.
Served& served() {
  static Served s;  // built once, for every benchmark of the run
  return s;
}

// Sends a POST when there is a body and a GET otherwise, and returns the reply body whatever its
// HTTP status. A failed transfer gives an empty or partial text, which the JSON parsing then
// rejects.
std::string fetch(CURL* h, const std::string& url, const std::string& auth, const std::string& body = "") {
  std::string out;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_slist* headers = nullptr;
  if (!auth.empty()) headers = curl_slist_append(headers, ("Authorization: Bearer " + auth).c_str());
  if (!body.empty()) {
    headers = curl_slist_append(headers, "Content-Type: application/json");
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
  } else {
    // Options stay on the handle between calls, so this undoes the POST left by the token request.
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &out);
  // The plus turns the lambda into a plain function pointer, which a variadic call needs.
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* ud) -> size_t {
    static_cast<std::string*>(ud)->append(p, s * n);
    return s * n;
  });
  curl_easy_perform(h);
  curl_slist_free_all(headers);
  return out;
}

// One table of about 36,000 rooms in pages of the slot's default size, 20,000 records.
void BM_ServeRoomPages(benchmark::State& state) {
  Served& s = served();
  std::unique_ptr<CURL, void (*)(CURL*)> h(curl_easy_init(), curl_easy_cleanup);
  std::string token = boost::json::parse(fetch(h.get(), s.up.BaseURL() + "/api/qeva/v1/auth/client-token", "",
                                               R"({"client_id":")" + s.up.ClientID() + R"(","client_secret":")" +
                                                   s.up.ClientSecret() + R"("})"))
                          .at("data")
                          .at("access_token")
                          .as_string()
                          .c_str();
  std::int64_t to = s.up.TableVersion("qeva_space_rooms");
  std::int64_t records = 0, bytes = 0;
  for (auto _ : state) {
    std::string cursor;
    // Each iteration reads the whole table: 36,000 rooms take two requests, the second carrying
    // the first reply's cursor; has_more=false then empties the cursor and ends the loop. Parsing
    // the replies is timed too.
    do {
      std::string url = s.up.BaseURL() + "/api/qeva/v1/terminal/tables/qeva_space_rooms/records?" +
                        (cursor.empty() ? "" : "cursor=" + cursor + "&") +
                        "from_version=0&page_size=20000&to_version=" + std::to_string(to);
      std::string body = fetch(h.get(), url, token);
      bytes += static_cast<std::int64_t>(body.size());
      auto data = boost::json::parse(body).at("data");
      records += data.at("count").as_int64();
      cursor = data.at("has_more").as_bool() ? std::string(data.at("next_cursor").as_string()) : "";
    } while (!cursor.empty());
  }
  state.counters["records/s"] = benchmark::Counter(static_cast<double>(records), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_ServeRoomPages)->Unit(benchmark::kMillisecond);

}  // namespace
