// The spa billing route of the real executable, against the simulated upstream: one account's
// whole round (commit, pending jobs, claim, finish, history, replay), and the kill-restart suite:
// clients commit, claim and finish while the process is killed at random moments and started
// again; after every kill the database file is checked against what the clients were told.
// A process kill keeps every page the system was handed, so this shows that writes are whole and
// that acknowledged ones survive; the flush setting itself is checked by the store's own tests.
#ifndef _WIN32

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "sim/site.h"
#include "sim/upstream.h"
#include "support/slot_process.h"
#include "support/spa_invariants.h"
#include "testing/temp_dir.h"

namespace slot::cmd {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using testing::HttpClient;
using testing::HttpReply;
using testing::SpaHash;
using testing::SpaJobKey;

const std::string kToken = "spa-suite-token-0123456789abcdefghijklmnopqrstuv";
const std::string kHotel = "htl000000000001";  // the hotel the spa app's catalog row admits

std::optional<json::value> parse(const std::string& text) {
  json::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec) return std::nullopt;
  return v;
}

// The "data" member of a success envelope; null when the answer has none.
json::value dataOf(const HttpReply& r) {
  auto v = parse(r.body);
  if (!v || !v->is_object()) return nullptr;
  const json::value* d = v->get_object().if_contains("data");
  return d == nullptr ? json::value(nullptr) : *d;
}

std::string errorCode(const HttpReply& r) {
  auto v = parse(r.body);
  if (!v || !v->is_object()) return "";
  const json::value* code = v->get_object().if_contains("error");
  if (code == nullptr || !code->is_object() || !code->get_object().contains("code")) return "";
  const json::value& c = code->get_object().at("code");
  return c.is_string() ? std::string(c.get_string()) : "";
}

// A member of an object; null when absent or when `v` is no object.
json::value member(const json::value& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  const json::value* m = v.get_object().if_contains(key);
  return m == nullptr ? json::value(nullptr) : *m;
}

int64_t intOf(const json::value& v, std::string_view key) {
  if (!v.is_object()) return -1;
  const json::value* m = v.get_object().if_contains(key);
  return m != nullptr && m->is_int64() ? m->get_int64() : -1;
}

std::string textOf(const json::value& v, std::string_view key) {
  if (!v.is_object()) return "";
  const json::value* m = v.get_object().if_contains(key);
  return m != nullptr && m->is_string() ? std::string(m->get_string()) : "";
}

// An account commit as the billing service sends it: the receipt names the room and the counts,
// the job keys follow from the commit's key.
struct CommitSpec {
  std::string room;
  std::string key;
  int64_t expected = 0;
  int ledger = 0;
  int jobs = 0;
  bool hotelScoped = false;

  std::string Digest() const { return SpaHash("digest:" + key); }
  json::object Receipt() const {
    return json::object{{"room", room}, {"ledger", ledger}, {"jobs", jobs}, {"kind", "recharge"}};
  }
  std::string Body() const {
    json::object o{{"hotel_id", kHotel},     {"room_id", room},           {"key", key},
                   {"digest", Digest()},     {"expected_version", expected}, {"state", json::object{{"seq", expected + 1}}},
                   {"receipt", Receipt()}};
    if (hotelScoped) o["hotel_idempotency"] = true;
    json::array entries;
    for (int i = 0; i < ledger; ++i) {
      entries.push_back(json::object{{"kind", "recharge"},
                                     {"at", "2026-12-18T04:00:00Z"},
                                     {"seconds", 600 * (i + 1)},
                                     {"stay_id", "stay-" + room},
                                     {"actor", "front-desk"}});
    }
    o["ledger"] = std::move(entries);
    json::array list;
    for (int j = 0; j < jobs; ++j) {
      list.push_back(json::object{
          {"key", SpaJobKey(key, j)},
          {"payload", json::object{{"kind", "valve_command"}, {"action", "open"}, {"actor", "front-desk"}, {"reason", "recharge"}}}});
    }
    o["jobs"] = std::move(list);
    return json::serialize(o);
  }
};

std::string roomBody(const std::string& room, json::object extra = {}) {
  extra["hotel_id"] = kHotel;
  extra["room_id"] = room;
  return json::serialize(extra);
}

// The simulated upstream with the demo site, and the executable configured against it with the
// billing service's token.
class SpaProcess {
 public:
  SpaProcess() {
    sim::BuildSite(up_, {});
    EXPECT_FALSE(up_.Start());
    slot_ = std::make_unique<testing::SlotProcess>(dir_.path(), up_,
                                                   std::vector<std::string>{"SPA_BILLING_SERVICE_TOKEN=" + kToken});
  }

  testing::SlotProcess& Slot() { return *slot_; }

  // Starts the executable again and waits until the spa route serves the room (the route refuses
  // with 503 while the first pass after a start checks the directory again).
  std::string Restart(const std::string& room) {
    std::string started = slot_->Start();
    if (!started.empty()) return started;
    HttpClient http;
    for (int i = 0; i < 3000; ++i) {
      HttpReply r = Call(http, "room-context", roomBody(room));
      if (r.status == 200) return "";
      if (r.status != 503) return "room-context answered " + std::to_string(r.status) + ": " + r.body;
      std::this_thread::sleep_for(10ms);
    }
    return "the spa route did not serve; log:\n" + slot_->Log();
  }

  HttpReply Call(HttpClient& http, const std::string& op, const std::string& body) {
    return http.Call("POST", slot_->BaseURL() + "/api/slot/internal/v1/spa/" + op, body, "Bearer " + kToken);
  }

  // Starts the executable for the first time and waits until the spa route serves: after the
  // first pass has mirrored the site's directory. The hotel's rooms the route admits.
  std::vector<std::string> StartAndFindRooms() {
    std::vector<std::string> rooms;
    std::string started = slot_->Start();
    EXPECT_EQ(started, "");
    if (!started.empty()) return rooms;
    HttpClient http;
    std::vector<std::string> candidates;
    for (const auto& floor : up_.Records("qeva_space_floors")) {
      auto building = up_.Record("qeva_space_buildings", json::value_to<std::string>(floor.at("floors_building")));
      if (!building || textOf(*building, "buildings_hotel") != kHotel) continue;
      for (const auto& room : up_.Records("qeva_space_rooms")) {
        if (room.at("rooms_floor") == floor.at("id")) candidates.push_back(json::value_to<std::string>(room.at("id")));
      }
    }
    for (int i = 0; i < 600 && rooms.empty(); ++i) {
      for (const auto& room : candidates) {
        HttpReply r = Call(http, "room-context", roomBody(room));
        if (r.status == 200 && member(dataOf(r), "allowed") == true) rooms.push_back(room);
      }
      if (rooms.empty()) std::this_thread::sleep_for(100ms);
    }
    EXPECT_FALSE(rooms.empty()) << "the spa route admits none of " << candidates.size() << " rooms; log:\n"
                                << slot_->Log();
    return rooms;
  }

 private:
  sim::Upstream up_;
  testing::TempDir dir_;
  std::unique_ptr<testing::SlotProcess> slot_;
};

TEST(SpaEndToEnd, CommitClaimFinishHistoryReplay) {
  SpaProcess p;
  const std::vector<std::string> rooms = p.StartAndFindRooms();
  ASSERT_FALSE(rooms.empty());
  const std::string room = rooms.front();
  HttpClient http;

  CommitSpec c{room, SpaHash("end-to-end"), 0, 2, 1, false};
  HttpReply commit = p.Call(http, "commit", c.Body());
  ASSERT_EQ(commit.status, 200) << commit.body;
  EXPECT_EQ(intOf(dataOf(commit), "version"), 1);
  EXPECT_EQ(member(dataOf(commit), "receipt"), c.Receipt());
  EXPECT_TRUE(member(dataOf(commit), "replayed").is_null());

  const std::string job = SpaJobKey(c.key, 0);
  HttpReply pending = p.Call(http, "jobs-pending", roomBody(room));
  ASSERT_EQ(pending.status, 200) << pending.body;
  EXPECT_EQ(dataOf(pending), json::array{json::value(job)});

  HttpReply claim = p.Call(http, "job-claim", roomBody(room, {{"key", job}}));
  ASSERT_EQ(claim.status, 200) << claim.body;
  const json::value lease = dataOf(claim);
  EXPECT_EQ(textOf(lease, "key"), job);
  EXPECT_EQ(intOf(lease, "attempt"), 1);
  ASSERT_EQ(textOf(lease, "token").size(), 64u);
  // Leased: no longer pending, and a second claim is refused.
  EXPECT_EQ(dataOf(p.Call(http, "jobs-pending", roomBody(room))), json::array());
  EXPECT_EQ(p.Call(http, "job-claim", roomBody(room, {{"key", job}})).status, 409);

  HttpReply finish = p.Call(
      http, "job-finish",
      roomBody(room, {{"key", job},
                      {"lease_token", textOf(lease, "token")},
                      {"result", json::object{{"status", "opened"}, {"confirmed", true}}},
                      {"retry_seconds", 0}}));
  ASSERT_EQ(finish.status, 200) << finish.body;
  EXPECT_EQ(dataOf(finish), (json::object{{"saved", true}}));

  // Newest first: the valve's outcome, then the commit's two entries.
  HttpReply history = p.Call(http, "history", roomBody(room));
  ASSERT_EQ(history.status, 200) << history.body;
  const json::value page = dataOf(history);
  ASSERT_TRUE(page.is_object() && member(page, "items").is_array()) << history.body;
  const json::array& items = page.at("items").get_array();
  ASSERT_EQ(items.size(), 3u) << history.body;
  EXPECT_EQ(textOf(items[0], "kind"), "valve_result");
  EXPECT_EQ(textOf(items[0], "job_id"), job);
  EXPECT_EQ(textOf(items[0], "status"), "opened");
  EXPECT_EQ(intOf(items[1], "seconds"), 1200);
  EXPECT_EQ(intOf(items[2], "seconds"), 600);
  for (const auto& item : items) {
    EXPECT_EQ(textOf(item, "room_id"), room);
    EXPECT_EQ(member(item, "room_available"), true);
  }

  HttpReply replay = p.Call(http, "commit", c.Body());
  ASSERT_EQ(replay.status, 200) << replay.body;
  EXPECT_EQ(member(dataOf(replay), "replayed"), true);
  EXPECT_EQ(intOf(dataOf(replay), "version"), 1);
  EXPECT_EQ(member(dataOf(replay), "receipt"), c.Receipt());
  HttpReply load = p.Call(http, "load", roomBody(room));
  ASSERT_EQ(load.status, 200) << load.body;
  EXPECT_EQ(intOf(dataOf(load), "version"), 1);

  // What the file holds after a clean stop agrees with every answer.
  const int wstatus = p.Slot().SignalAndWait(SIGINT);
  EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) << p.Slot().Log();
  testing::SpaAcks acks;
  acks.commits.push_back({kHotel, room, false, c.key, c.Digest(), 1, json::serialize(c.Receipt())});
  acks.claims[{kHotel, room, job}] = 1;
  acks.finishedDone.insert({kHotel, room, job});
  for (const auto& problem : testing::CheckSpaInvariants(p.Slot().DatabasePath(), acks)) ADD_FAILURE() << problem;
}

// ---------------------------------------------------------------------------------------------
// Kill-restart

int64_t envInt(const char* name, int64_t fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  char* end = nullptr;
  const long long n = std::strtoll(v, &end, 10);
  return *end == '\0' && n > 0 ? n : fallback;
}

struct Replayable {
  std::string body;
  int64_t version = 0;
  json::value receipt;
};

// What the clients were told, and the run's counts. Guarded by mu.
struct Record {
  std::mutex mu;
  testing::SpaAcks acks;
  std::vector<Replayable> replayable;
  int64_t hotelScoped = 0;
  int64_t replays = 0;
  int64_t finishes = 0;
  std::vector<std::string> failures;

  void Fail(std::string what) {
    std::lock_guard lock(mu);
    if (failures.size() < 50) failures.push_back(std::move(what));
  }
};

struct Lease {
  std::string room, key, token;
};

// One client of the billing service: commits, replays of earlier cycles' commits, claims and
// finishes on its own rooms, until the process is gone.
class Client {
 public:
  Client(SpaProcess& p, Record& rec, std::vector<std::string> rooms, uint64_t seed, int id)
      : p_(p), rec_(rec), rooms_(std::move(rooms)), rng_(seed), id_(id) {}

  void NewCycle(uint64_t seed, size_t replayLimit) {
    rng_.seed(seed);
    replayLimit_ = replayLimit;
  }

  void Run(const std::atomic<bool>& stop, std::atomic<int>& inflight) {
    while (!stop.load()) {
      const std::string& room = rooms_[pick(rooms_.size())];
      auto call = [&](const std::string& op, const std::string& body) {
        inflight.fetch_add(1);
        HttpReply r = p_.Call(http_, op, body);
        inflight.fetch_sub(1);
        return r;
      };
      if (!versions_.count(room)) {
        HttpReply r = call("load", roomBody(room));
        if (r.status == 200) {
          versions_[room] = intOf(dataOf(r), "version");
        } else {
          settle(r, "load");
        }
        continue;
      }
      const int what = static_cast<int>(pick(100));
      if (what < 15 && replayLimit_ > 0) {
        replay(call);
      } else if (what < 55) {
        commit(room, call);
      } else if (what < 78 || leases_.empty()) {
        claim(room, call);
      } else {
        finish(call);
      }
    }
  }

 private:
  uint64_t pick(uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng_); }

  // Answers every step may get while the process comes and goes: none (killed), or 503 while its
  // first pass checks the directory again. Anything else is a fault.
  void settle(const HttpReply& r, const std::string& op) {
    if (r.status == 0) {
      std::this_thread::sleep_for(2ms);
      return;
    }
    if (r.status == 503 && errorCode(r) == "SPA_DIRECTORY_NOT_READY") {
      std::this_thread::sleep_for(5ms);
      return;
    }
    rec_.Fail(op + " answered " + std::to_string(r.status) + ": " + r.body);
  }

  template <class Call>
  void commit(const std::string& room, Call& call) {
    CommitSpec c{room, SpaHash("commit:" + std::to_string(id_) + ":" + std::to_string(++seq_) + ":" +
                               std::to_string(rng_())),
                 versions_[room], static_cast<int>(pick(4)), static_cast<int>(pick(3)), pick(10) < 3};
    const std::string body = c.Body();
    HttpReply r = call("commit", body);
    if (r.status != 200) {
      versions_.erase(room);  // an unanswered commit may have landed: read the version again
      if (r.status != 409 || errorCode(r) != "SPA_VERSION_CONFLICT") settle(r, "commit");
      return;
    }
    const json::value d = dataOf(r);
    const int64_t version = intOf(d, "version");
    if (version != c.expected + 1 || !member(d, "replayed").is_null() || member(d, "receipt") != c.Receipt()) {
      rec_.Fail("commit answered " + r.body + " for expected version " + std::to_string(c.expected));
    }
    versions_[room] = version;
    std::lock_guard lock(rec_.mu);
    rec_.acks.commits.push_back({kHotel, room, c.hotelScoped, c.key, c.Digest(), version, json::serialize(member(d, "receipt"))});
    rec_.replayable.push_back({body, version, member(d, "receipt")});
    if (c.hotelScoped) ++rec_.hotelScoped;
  }

  // Sends a commit acknowledged in an earlier cycle again: it must answer as it did then.
  template <class Call>
  void replay(Call& call) {
    Replayable item;
    {
      std::lock_guard lock(rec_.mu);
      item = rec_.replayable[pick(replayLimit_)];
    }
    HttpReply r = call("commit", item.body);
    if (r.status != 200) return settle(r, "replay");
    const json::value d = dataOf(r);
    if (member(d, "replayed") != true || intOf(d, "version") != item.version || member(d, "receipt") != item.receipt) {
      rec_.Fail("replay answered " + r.body + ", first answer version " + std::to_string(item.version) + " receipt " +
                json::serialize(item.receipt));
      return;
    }
    std::lock_guard lock(rec_.mu);
    ++rec_.replays;
  }

  template <class Call>
  void claim(const std::string& room, Call& call) {
    HttpReply pending = call("jobs-pending", roomBody(room));
    if (pending.status != 200) return settle(pending, "jobs-pending");
    const json::value keys = dataOf(pending);
    if (!keys.is_array() || keys.get_array().empty()) return;
    const std::string key = json::value_to<std::string>(keys.get_array()[pick(keys.get_array().size())]);
    HttpReply r = call("job-claim", roomBody(room, {{"key", key}}));
    if (r.status == 409 && errorCode(r) == "SPA_JOB_BUSY") return;
    if (r.status != 200) return settle(r, "job-claim");
    const json::value lease = dataOf(r);
    leases_.push_back({room, key, textOf(lease, "token")});
    std::lock_guard lock(rec_.mu);
    ++rec_.acks.claims[{kHotel, room, key}];
  }

  template <class Call>
  void finish(Call& call) {
    const size_t i = pick(leases_.size());
    const Lease l = leases_[i];
    leases_.erase(leases_.begin() + static_cast<std::ptrdiff_t>(i));
    static const char* const kStatuses[] = {"opened", "closed", "send_failed", "awaiting_feedback"};
    const bool final = pick(4) != 0;
    HttpReply r = call("job-finish",
                       roomBody(l.room, {{"key", l.key},
                                         {"lease_token", l.token},
                                         {"result", json::object{{"status", kStatuses[pick(4)]}, {"confirmed", pick(2) == 0}}},
                                         {"retry_seconds", final ? 0 : 1}}));
    // A lease taken before a kill may have run out by now.
    if (r.status == 409 && errorCode(r) == "SPA_JOB_LEASE_LOST") return;
    if (r.status != 200) return settle(r, "job-finish");
    std::lock_guard lock(rec_.mu);
    ++rec_.finishes;
    if (final) rec_.acks.finishedDone.insert({kHotel, l.room, l.key});
  }

  SpaProcess& p_;
  Record& rec_;
  std::vector<std::string> rooms_;
  std::mt19937_64 rng_;
  int id_;
  int64_t seq_ = 0;
  size_t replayLimit_ = 0;
  HttpClient http_;
  std::map<std::string, int64_t> versions_;
  std::vector<Lease> leases_;
};

// Floors over the whole run, so that the suite cannot pass with little tested. Under the
// sanitizers every request costs several times as much and a kill window holds a few requests
// only: the same cycles there have a quarter of the floors (kills in flight excepted).
#ifdef SLOT_SANITIZED
constexpr int64_t kFloorShare = 4;
#else
constexpr int64_t kFloorShare = 1;
#endif

TEST(SpaKillRestart, AcknowledgedWritesSurviveKills) {
  // Cycles: at least SPA_KILL_CYCLES (default 50); more while the floors below are not reached,
  // up to four times as many.
  const int64_t cycles = envInt("SPA_KILL_CYCLES", 50);
  const uint64_t seed = static_cast<uint64_t>(envInt("SPA_KILL_SEED", 20261218));
  constexpr int kClients = 4;
  constexpr int64_t kMinCommits = 500 / kFloorShare, kMinHotelScoped = 100 / kFloorShare,
                    kMinReplays = 100 / kFloorShare, kMinClaims = 200 / kFloorShare,
                    kMinFinishes = 200 / kFloorShare, kMinKillsInFlight = 30;
  std::cout << "SpaKillRestart: seed " << seed << " (SPA_KILL_SEED), cycles " << cycles << " (SPA_KILL_CYCLES)\n";

  SpaProcess p;
  const std::vector<std::string> rooms = p.StartAndFindRooms();
  ASSERT_FALSE(rooms.empty());
  Record rec;
  std::vector<std::unique_ptr<Client>> clients;
  for (int t = 0; t < kClients; ++t) {
    // Each client its own rooms, so that most commits find the version they expect.
    std::vector<std::string> own;
    for (size_t r = t % rooms.size(); r < rooms.size(); r += kClients) own.push_back(rooms[r]);
    clients.push_back(std::make_unique<Client>(p, rec, own, seed + t, t));
  }
  std::mt19937_64 driver(seed);
  int64_t killsInFlight = 0, done = 0, claims = 0;
  auto floorsReached = [&] {
    std::lock_guard lock(rec.mu);
    claims = 0;
    for (const auto& [job, n] : rec.acks.claims) claims += n;
    return static_cast<int64_t>(rec.acks.commits.size()) >= kMinCommits && rec.hotelScoped >= kMinHotelScoped &&
           rec.replays >= kMinReplays && claims >= kMinClaims && rec.finishes >= kMinFinishes &&
           killsInFlight >= kMinKillsInFlight;
  };
  for (; done < cycles || (!floorsReached() && done < 4 * cycles); ++done) {
    if (done > 0) {
      const std::string started = p.Restart(rooms.front());
      ASSERT_EQ(started, "") << "cycle " << done;
    }
    size_t replayLimit = 0;
    {
      std::lock_guard lock(rec.mu);
      replayLimit = rec.replayable.size();
    }
    std::atomic<bool> stop{false};
    std::atomic<int> inflight{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kClients; ++t) {
      clients[t]->NewCycle(seed * 1000003 + static_cast<uint64_t>(done * kClients + t), replayLimit);
      threads.emplace_back([&, t] { clients[t]->Run(stop, inflight); });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(10, 500)(driver)));
    if (inflight.load() > 0) ++killsInFlight;
    p.Slot().Kill();
    stop.store(true);
    for (auto& th : threads) th.join();

    std::vector<std::string> problems;
    {
      std::lock_guard lock(rec.mu);
      problems = testing::CheckSpaInvariants(p.Slot().DatabasePath(), rec.acks);
    }
    std::string all;
    for (size_t i = 0; i < problems.size() && i < 20; ++i) all += problems[i] + "\n";
    ASSERT_TRUE(problems.empty()) << "after kill " << done + 1 << " (seed " << seed << "), " << problems.size()
                                  << " problems:\n" << all;
    std::lock_guard lock(rec.mu);
    ASSERT_TRUE(rec.failures.empty()) << "cycle " << done + 1 << ": " << rec.failures.front();
  }
  floorsReached();

  // Every acknowledged commit, sent again after the last restart, answers as it did.
  ASSERT_EQ(p.Restart(rooms.front()), "");
  HttpClient http;
  int64_t mismatched = 0;
  for (const auto& item : rec.replayable) {
    HttpReply r;
    for (int i = 0; i < 200; ++i) {
      r = p.Call(http, "commit", item.body);
      if (r.status != 503) break;
      std::this_thread::sleep_for(20ms);
    }
    const json::value d = dataOf(r);
    if (r.status != 200 || member(d, "replayed") != true || intOf(d, "version") != item.version ||
        member(d, "receipt") != item.receipt) {
      if (++mismatched <= 5) ADD_FAILURE() << "replay after the last restart answered " << r.status << " " << r.body;
    }
  }
  EXPECT_EQ(mismatched, 0);

  std::cout << "SpaKillRestart: " << done << " cycles, " << killsInFlight << " kills with requests in flight; "
            << rec.acks.commits.size() << " acknowledged commits (" << rec.hotelScoped << " hotel-scoped), "
            << rec.replays << " replays in the cycles and " << rec.replayable.size() << " after the last restart, "
            << claims << " claims, " << rec.finishes << " finishes\n";
  EXPECT_GE(static_cast<int64_t>(rec.acks.commits.size()), kMinCommits);
  EXPECT_GE(rec.hotelScoped, kMinHotelScoped);
  EXPECT_GE(rec.replays, kMinReplays);
  EXPECT_GE(claims, kMinClaims);
  EXPECT_GE(rec.finishes, kMinFinishes);
  EXPECT_GE(killsInFlight, kMinKillsInFlight);
}

}  // namespace
}  // namespace slot::cmd

#endif  // !_WIN32
