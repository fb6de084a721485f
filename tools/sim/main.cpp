// qeva-sim: the simulated upstream platform as a program, for the demo and for benchmarks.
//
//   qeva-sim --data demo/site                   serve a data-set directory
//   qeva-sim --records 200000                   serve a generated site of about that many records
//   qeva-sim --records 200000 --export DIR      write a generated site as a data-set directory and exit
//
// Options: --listen HOST:PORT (default 127.0.0.1:18090), --password TEXT (generated sites),
// --client-id TEXT and --client-secret-file PATH (the terminal credentials the upstream accepts;
// by default those of the data set), --key-seed-file PATH (keep the signing key across runs; made
// when missing).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "sim/site.h"
#include "sim/upstream.h"

namespace {

// Links the signal handler to the wait loop at the end of main, and is the only state they share.
std::atomic<bool> g_stop{false};

// Storing a flag is about all a signal handler may do; the actual shutdown runs on the main
// thread.
extern "C" void onSignal(int) { g_stop.store(true); }

// Returns 2 so that callers can write return usage() for a bad command line. Failures while
// running return 1 instead.
int usage() {
  std::fprintf(stderr,
               "usage: qeva-sim [--data DIR | --records N] [--export DIR] [--listen HOST:PORT]\n"
               "                [--password TEXT] [--client-id TEXT] [--client-secret-file PATH]\n"
               "                [--key-seed-file PATH]\n");
  return 2;
}

// The key id is taken from a hash of the seed, so the same file gives the same id and key on each
// run, and another seed gives a different id.
std::optional<slot::sim::SigningKey> loadOrMakeKey(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (in) {
    std::ostringstream s;
    s << in.rdbuf();
    std::string seed = s.str();
    return slot::sim::SigningKey::FromSeed("qeva-sim-" + slot::sim::Sha256Hex(seed).substr(0, 8), seed);
  }
  // No file could be opened, so a new seed is made and stored for the next run.
  std::string seed = slot::sim::RandomBytes(32);
  {
    // The inner block closes the stream, and so flushes the seed to disk, before the permissions
    // are changed.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(seed.data(), static_cast<std::streamsize>(seed.size()));
    if (!out) return std::nullopt;
  }
  // The seed is the upstream's private key: readable by its owner only.
  std::error_code ec;
  std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::replace, ec);
  return slot::sim::SigningKey::FromSeed("qeva-sim-" + slot::sim::Sha256Hex(seed).substr(0, 8), seed);
}

}  // namespace

int main(int argc, char** argv) {
  std::string data, exportDir, listen = "127.0.0.1:18090", password, keySeed, clientID, clientSecretFile;
  long long records = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the following argument and moves i past it, so the loop does not read a value as an
    // option.
    auto next = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    std::optional<std::string> v;
    // Help is handled before next() because it takes no value. The comma drops the 2 from usage()
    // and returns 0.
    if (a == "--help" || a == "-h") return usage(), 0;
    // The remaining options each need a value, so one at the end of the line without a value is a
    // usage error.
    if (!(v = next())) return usage();
    if (a == "--data") {
      data = *v;
    } else if (a == "--records") {
      char* end = nullptr;
      records = std::strtoll(v->c_str(), &end, 10);
      // The number has to fill the whole argument: "abc" leaves end at the start, "12x" leaves it
      // at the x, and both are refused, as are negative counts.
      if (end == v->c_str() || *end != '\0' || records < 0) return usage();
    } else if (a == "--export") {
      exportDir = *v;
    } else if (a == "--listen") {
      listen = *v;
    } else if (a == "--password") {
      password = *v;
    } else if (a == "--key-seed-file") {
      keySeed = *v;
    } else if (a == "--client-id") {
      clientID = *v;
    } else if (a == "--client-secret-file") {
      clientSecretFile = *v;
    } else {
      return usage();
    }
  }
  // A data directory and a generated site exclude each other. A count of 0 is the same as leaving
  // --records out.
  if (!data.empty() && records > 0) return usage();

  slot::sim::Upstream up;
  if (!data.empty()) {
    // An error object that tests true means failure; the same pattern is used for the export and
    // for the start.
    if (kiln::Error err = slot::sim::LoadDataset(up, data)) {
      std::fprintf(stderr, "qeva-sim: load %s: %s\n", data.c_str(), err.Text().c_str());
      return 1;
    }
  } else {
    slot::sim::SiteOptions options;
    // With neither --data nor --records the count is 0, and the site is built at the size computed
    // for that.
    options.size = slot::sim::SiteSizeForRecords(records);
    if (!password.empty()) options.password = password;
    slot::sim::BuildSite(up, options);
  }
  // The export ends the program here, so the listen, credential and key options have no effect on
  // it.
  if (!exportDir.empty()) {
    if (kiln::Error err = slot::sim::WriteDataset(up, exportDir)) {
      std::fprintf(stderr, "qeva-sim: export %s: %s\n", exportDir.c_str(), err.Text().c_str());
      return 1;
    }
    std::size_t total = 0;
    for (const auto& t : up.Tables()) total += up.Records(t).size();
    std::printf("wrote %zu tables, %zu records to %s\n", up.Tables().size(), total, exportDir.c_str());
    return 0;
  }
  // Either option may be given alone. The missing half keeps the value the upstream already has
  // from its data set or generated site.
  if (!clientID.empty() || !clientSecretFile.empty()) {
    std::string secret = up.ClientSecret();
    if (!clientSecretFile.empty()) {
      std::ifstream in(clientSecretFile, std::ios::binary);
      std::ostringstream s;
      s << in.rdbuf();
      secret = s.str();
      while (!secret.empty() && (secret.back() == '\n' || secret.back() == '\r')) secret.pop_back();
      // The test follows the trimming, so a file holding only line breaks counts as empty. Blanks
      // at the end are kept as part of the secret.
      if (!in || secret.empty()) {
        std::fprintf(stderr, "qeva-sim: client secret file %s is unreadable or empty\n", clientSecretFile.c_str());
        return 1;
      }
    }
    up.SetClientCredentials(clientID.empty() ? up.ClientID() : clientID, secret);
  }
  if (!keySeed.empty()) {
    auto key = loadOrMakeKey(keySeed);
    if (!key) {
      std::fprintf(stderr, "qeva-sim: key seed file %s must hold 32 bytes\n", keySeed.c_str());
      return 1;
    }
    up.SetSigningKey(*key);
  }

  up.SetLogLimit(10000);
  auto colon = listen.rfind(':');
  if (colon == std::string::npos) return usage();
  char* end = nullptr;
  long port = std::strtol(listen.c_str() + colon + 1, &end, 10);
  // The range check has to come before the cast to 16 bits below, which would otherwise turn 65536
  // into 0.
  if (*end != '\0' || port < 0 || port > 65535) return usage();
  if (kiln::Error err = up.Start(listen.substr(0, colon), static_cast<std::uint16_t>(port))) {
    std::fprintf(stderr, "qeva-sim: %s\n", err.Text().c_str());
    return 1;
  }
  std::size_t total = 0;
  for (const auto& t : up.Tables()) total += up.Records(t).size();
  std::printf("qeva-sim serving %zu tables, %zu records at %s\n", up.Tables().size(), total, up.BaseURL().c_str());
  std::printf("client id: %s\n", up.ClientID().c_str());
  // Output to a pipe or file is buffered in full, so without the flush a script waiting for the
  // address would see nothing while the server runs.
  std::fflush(stdout);

  // The handlers go in once the server is up. Until then either signal has its default effect and
  // ends the process at once.
  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
  while (!g_stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Reached at most about 200 ms after a signal, the interval at which the loop looks at the flag.
  up.Stop();
  return 0;
}
