#pragma once

// Checks a spa store's database file directly, as a process left it (killed or not), against
// what its clients were told. Used by the kill-restart suite after every kill.
//
// The workload's conventions the checker relies on:
// - every account commit's receipt is a JSON object naming its room and its counts:
//   {"room": <room id>, "ledger": <ledger entries>, "jobs": <jobs>, ...}, so that a hotel-scoped
//   commit (whose operation row sits in the pseudo room "_hotel") is found with its room;
// - the key of a commit's job j is SpaJobKey(commit key, j);
// - no settings or binding commits are made (every operation row is an account commit).

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace slot::testing {

// Lower-case hexadecimal SHA-256 of the text.
std::string SpaHash(const std::string& text);
// The key of job j of a commit: SpaHash("job:<commit key>:<j>").
std::string SpaJobKey(const std::string& commitKey, int j);

// A commit the route answered 200 (not a replay).
struct SpaAckedCommit {
  std::string hotel;
  std::string room;
  bool hotelScoped = false;
  std::string key;
  std::string digest;
  int64_t version = 0;
  std::string receipt;  // as answered
};

using SpaJobRef = std::tuple<std::string, std::string, std::string>;  // hotel, room, job key

// Everything the clients were told so far.
struct SpaAcks {
  std::vector<SpaAckedCommit> commits;
  std::map<SpaJobRef, int64_t> claims;  // acknowledged claims per job
  std::set<SpaJobRef> finishedDone;      // jobs whose finish without retry was acknowledged
};

// Every broken invariant found, one line each; empty when the file holds:
// - PRAGMA integrity_check answers "ok";
// - every acknowledged commit has its operation row with the answered version, digest and receipt;
// - each operation's ledger rows are exactly SpaHash("<key>:<i>") for i below its ledger count, and
//   its jobs exactly SpaJobKey(key, j) for j below its job count, each with the operation's
//   version, in the operation's hotel and room: no row missing, no row without its operation;
// - every "valve_result" ledger row names a job of its room, an attempt no higher than the job's
//   attempts, and has the key SpaHash("job-result:<job>:<attempt>");
// - per room, the account operations' versions are 1 to N, each once, and the account's version
//   is N;
// - each job's attempts are at least its acknowledged claims; a done job holds no lease token; a
//   job whose final finish was acknowledged is done.
std::vector<std::string> CheckSpaInvariants(const std::filesystem::path& database, const SpaAcks& acks);

}  // namespace slot::testing
