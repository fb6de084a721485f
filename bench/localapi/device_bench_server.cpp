// The local API's device routes on the framework's HTTP server, for catalog_streams.sh:
//
//   device_bench_server PORT
//
// Behind the route gate, as the slot serves them, with the device token "Bearer " + kToken:
// GET  /api/health                                  the framework's health reply
// GET  /api/slot/v1/runtime-catalog/events          the catalog event stream of a real publisher
//                                                   that holds revision 1 (60 entries)
// GET  /api/slot/v1/dictionary-catalog/icons/{id}   a 16 KiB icon used by 1,000 dictionary values
//                                                   (its id and version are printed at start)
// POST /bench/publish                               publishes the next revision (ahead of the gate)
//
// IO_THREADS and MIN_WORKERS in the environment override the server's defaults.
#include <boost/json/object.hpp>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "application/gate.h"
#include "kiln/core/crypto.h"
#include "kiln/http/health.h"
#include "kiln/http/interrupt.h"
#include "kiln/http/server.h"
#include "localapi/api.h"
#include "localapi/store_mirror.h"
#include "localapi/store_site.h"
#include "runtimecatalog/publisher.h"

namespace {

using namespace kiln;
namespace rc = slot::runtimecatalog;

constexpr std::string_view kToken = "bench-device-token-0123456789abcdef";
// This id links three things in buildIconSite: the dictionary values that use the icon, its
// library row and the path of its file. It is also part of the address printed at start.
constexpr std::string_view kIconID = "icon00000000001";

// Ends the process on the first failure, so the server never starts on a half-built site.
void check(const Error& e, const char* what) {
  if (e) {
    std::fprintf(stderr, "%s: %s\n", what, e.Text().c_str());
    std::exit(1);
  }
}

// The manifest number serves as the version of the view and of its one table. The 60 entries are
// the same for every number, so a later publish moves the versions but changes no entry.
rc::View view(std::int64_t manifest) {
  rc::View v;
  v.SourceInstance = "bench";
  v.SourceGeneration = 1;
  v.ManifestVersion = manifest;
  v.TerminalID = "term";
  v.AppCode = "APP";
  v.TableVersions = rc::VersionMap{{"qeva_space_rooms", manifest}};
  for (int i = 0; i < 60; ++i) {
    rc::Entry e;
    e.Entity = "qeva_space_rooms";
    e.Data = boost::json::object{{"id", "room" + std::to_string(100000 + i)}, {"rooms_name", std::to_string(i)}};
    v.Entries.push_back(std::move(e));
  }
  return v;
}

// The icon, the resource library row and the 1,000 dictionary values that use it.
std::string buildIconSite(slot::localapi::testing::StoreSite& s) {
  using slot::localapi::testing::FieldDef;
  s.Define("qeva_dictionaries", {{"dictionaries_scope", "text"}, {"dictionaries_deleted_at", "text"}});
  s.Define("qeva_dictionary_values", {{"dictionary_values_icon_resource", "text"},
                                      {"dictionary_values_icon_type", "text"},
                                      {"dictionary_values_deleted_at", "text"},
                                      {"dictionary_values_enabled", "bool"},
                                      {"dictionary_values_dictionary", "relation", "qeva_dictionaries"}});
  // The file path further down contains this collection's position among the Define calls, so
  // adding or moving one ahead of it means changing that path too.
  s.Define("qeva_resource_library", {{"resources_status", "text"},
                                     {"resources_type", "text"},
                                     {"resources_sha256", "text"},
                                     {"resources_mime_type", "text"},
                                     {"resources_file", "text"}});
  check(s.Apply(), "apply");
  check(s.Put("qeva_dictionaries",
              R"([{"id":"dict00000000001","dictionaries_scope":"public","dictionaries_deleted_at":""}])"),
        "dictionaries");
  std::vector<boost::json::object> values;
  // All 1,000 values are enabled, not deleted and in the one public dictionary, and all point at
  // the same icon.
  for (int i = 0; i < 1000; ++i) {
    values.push_back(boost::json::object{{"id", "value" + std::to_string(1000000000 + i)},
                                         {"dictionary_values_icon_resource", kIconID},
                                         {"dictionary_values_icon_type", "file"},
                                         {"dictionary_values_deleted_at", ""},
                                         {"dictionary_values_enabled", true},
                                         {"dictionary_values_dictionary", "dict00000000001"},
                                         {"sync_version", 1}});
  }
  check(s.Put("qeva_dictionary_values", values), "values");
  std::string icon(16 * 1024, '\0');
  // A fixed pattern of values from 0 to 250 that repeats every 251 bytes: byte 1 is 131 and byte 2
  // is 262 % 251 = 11. The same bytes on every run give the same hash, and so the same printed
  // version.
  for (std::size_t i = 0; i < icon.size(); ++i) icon[i] = static_cast<char>(i * 131 % 251);
  const std::string sha = kiln::Sha256Hex(icon);
  // The row holds the hash of the very bytes stored below, and its file name must agree with the
  // one in the file reference.
  check(s.Put("qeva_resource_library", std::vector<boost::json::object>{{{"id", kIconID},
                                                                         {"resources_status", "active"},
                                                                         {"resources_type", "icon"},
                                                                         {"resources_sha256", sha},
                                                                         {"resources_mime_type", "image/png"},
                                                                         {"resources_file", "icon.png"},
                                                                         {"sync_version", 1}}}),
        "resource");
  // The third collection declared above.
  slot::store::FileRef ref{"qeva_resource_library", std::string(kIconID), "icon.png",
                           "pbc_000000000002/" + std::string(kIconID) + "/icon.png"};
  check(s.Store().PutSyncedFile(ref, icon), "icon file");
  return sha;
}

}  // namespace

// The site, mirror and publishers are declared before the API, and the API and router before the
// server. The later ones use the earlier ones by pointer or reference, and destruction in reverse
// order keeps those valid to the end.
int main(int argc, char** argv) {
  std::string port = argc > 1 ? argv[1] : "8090";
  slot::localapi::testing::StoreSite site;
  check(site.Err(), "store");
  const std::string sha = buildIconSite(site);
  slot::localapi::StoreMirror mirror(site.Store());

  rc::Publisher runtime;
  // Nothing is ever published here, unlike the runtime catalog, which gets its first revision
  // before the server listens.
  rc::Publisher dictionary;
  check(runtime.Publish(view(1)), "publish");
  // Guards manifest and is held through Publish as well, so concurrent posts publish their numbers
  // in rising order. The first post publishes 2.
  std::mutex pubMu;
  std::int64_t manifest = 1;

  slot::localapi::APIDeps d;
  d.mirror = &mirror;
  d.store = &site.Store();
  d.iotToken = std::string(kToken);
  d.catalog = &runtime;
  d.dictionaryCatalog = &dictionary;
  slot::localapi::API api(d);

  http::Router r;
  // Bound before the route gate, so it sees a request first. It answers the publish request itself
  // without calling Next, which is why that post needs no token; everything else passes on to the
  // gate.
  r.BindFunc([&](http::RequestEvent& e) -> Error {
    if (e.Request().Method() != "POST" || e.Request().Path() != "/bench/publish") return e.Next();
    std::lock_guard l(pubMu);
    if (Error err = runtime.Publish(view(++manifest))) return err;
    return e.NoContent();
  });
  r.BindFunc(slot::application::RouteGate({}));
  http::BindHealthRoute(r);
  api.Register(r);

  http::ServerOptions opts;
  opts.address = "127.0.0.1:" + port;
  // When the variable is unset the default stays. Text that does not start with a number is read
  // as 0.
  if (const char* v = std::getenv("IO_THREADS")) opts.io_threads = std::strtoul(v, nullptr, 10);
  if (const char* v = std::getenv("MIN_WORKERS")) opts.min_workers = std::strtoul(v, nullptr, 10);
  http::Server server(r, opts);
  check(server.Listen(), "listen");
  std::printf("listening on %s\nicon /api/slot/v1/dictionary-catalog/icons/%s?version=%s\n", server.Address().c_str(),
              std::string(kIconID).c_str(), sha.c_str());
  // Output to a pipe or file is buffered and main blocks from here on, so without the flush a
  // script would not see the address and icon path while the server runs.
  std::fflush(stdout);

  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  // The callback uses mu, cv and stop by reference, so they are declared before the watcher and
  // outlive it.
  http::InterruptWatcher watcher([&] {
    std::lock_guard lock(mu);
    stop = true;
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  // The condition covers an interrupt that came before the wait began, as well as wakeups without
  // a cause.
  cv.wait(lock, [&] { return stop; });
  // Released before the shutdown, so that another interrupt during it can take the lock and does
  // not block.
  lock.unlock();
  // Shutdown gets at most 20 seconds. Its result is only printed, and the exit code is 0 either
  // way.
  Error err = server.Shutdown(Context::Background().WithTimeout(std::chrono::seconds(20)).ctx);
  std::printf("shutdown: %s\n", err ? err.Text().c_str() : "ok");
  return 0;
}
