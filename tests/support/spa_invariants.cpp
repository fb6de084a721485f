/*
 * Reads a spa database through plain SQLite calls, loads its operation, ledger, job and account
 * rows into maps, and compares them with each other and with what clients were told. Operations
 * are the starting point: their receipts give the number of ledger rows and jobs, whose keys are
 * recomputed by hashing and looked up. Rows left over must be explained as a valve_result or are
 * reported. Findings gather in one list and checking goes on after them, except when the file
 * cannot be opened, so one kind of damage can yield several lines. A missing table counts as an
 * empty one.
 */
#include "support/spa_invariants.h"

#include <sqlite3.h>

#include <algorithm>
#include <boost/json.hpp>
#include <memory>
#include <optional>

#include "kiln/core/crypto.h"

namespace slot::testing {

namespace json = boost::json;

std::string SpaHash(const std::string& text) { return kiln::Sha256Hex(text); }

// The hash covers neither hotel nor room, so equal commit keys in two rooms give equal job keys;
// the maps here tell them apart by including both in RowKey.
std::string SpaJobKey(const std::string& commitKey, int j) {
  return SpaHash("job:" + commitKey + ":" + std::to_string(j));
}

namespace {

using Closer = int (*)(sqlite3*);
using Finalizer = int (*)(sqlite3_stmt*);

// Copies the text because SQLite's pointer is valid only until the next step or finalize. SQL NULL
// becomes an empty string.
std::string columnText(sqlite3_stmt* st, int i) {
  const unsigned char* p = sqlite3_column_text(st, i);
  return p == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(p));
}

// Runs the query and hands each row to fn; false (with the error in *problems) when it fails.
template <class Fn>
bool eachRow(sqlite3* db, const std::string& sql, std::vector<std::string>* problems, Fn fn) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
    problems->push_back("query failed: " + sql + ": " + sqlite3_errmsg(db));
    return false;
  }
  // Takes ownership once prepare has succeeded, so the statement is finalized on both returns
  // below. That has to happen before the connection closes, as sqlite3_close refuses while
  // statements are open.
  std::unique_ptr<sqlite3_stmt, Finalizer> st(raw, &sqlite3_finalize);
  int rc = SQLITE_ROW;
  while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) fn(st.get());
  // Rows already handed to fn stay in the caller's map, so a query that fails midway can be
  // followed by reports of missing rows.
  if (rc != SQLITE_DONE) {
    problems->push_back("query failed: " + sql + ": " + sqlite3_errmsg(db));
    return false;
  }
  return true;
}

// nullopt means the text is not valid JSON, an empty text included; a valid JSON null comes back
// as a value.
std::optional<json::value> parse(const std::string& text) {
  json::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec) return std::nullopt;
  return v;
}

// A missing member, a string or a number such as 2.0 gives the fallback. The default -1 can be no
// real count, so callers detect it with a test for negative values.
int64_t intMember(const json::object& o, std::string_view key, int64_t fallback = -1) {
  auto it = o.find(key);
  if (it == o.end() || !it->value().is_int64()) return fallback;
  return it->value().get_int64();
}

std::string textMember(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || !it->value().is_string()) return "";
  return std::string(it->value().get_string());
}

// opRoom is the room the row is stored under, room the one its ledger rows and jobs belong to.
// They differ only for hotel-scoped commits, where opRoom is "_hotel". A ledger or jobs of -1
// means the receipt gave no usable count.
struct Op {
  std::string hotel, opRoom, room, key, digest, receipt;
  int64_t version = 0;
  int64_t ledger = -1;
  int64_t jobs = -1;
};

struct Row {
  std::string hotel, room, key, payload;
  int64_t version = 0;
};

struct JobRow {
  std::string hotel, room, key, token;
  int64_t version = 0;
  int64_t attempts = 0;
  bool done = false;
};

using RowKey = std::tuple<std::string, std::string, std::string>;  // hotel, room, key

std::string where(const RowKey& k) {
  return "hotel " + std::get<0>(k) + " room " + std::get<1>(k) + " key " + std::get<2>(k);
}

}  // namespace

std::vector<std::string> CheckSpaInvariants(const std::filesystem::path& database, const SpaAcks& acks) {
  std::vector<std::string> problems;
  sqlite3* raw = nullptr;
  // Opened for writing so that a write-ahead log a killed process left is recovered, as the next
  // start of the program would; nothing is written.
  const int opened = sqlite3_open_v2(database.string().c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
  // Owns the handle before the result is tested, because SQLite usually returns one even when
  // opening fails and it must still be closed.
  std::unique_ptr<sqlite3, Closer> db(raw, &sqlite3_close);
  if (opened != SQLITE_OK) {
    problems.push_back("cannot open " + database.string());
    return problems;
  }
  // Waits up to ten seconds for another connection's lock before a query fails as busy.
  sqlite3_busy_timeout(db.get(), 10000);

  std::string integrity;
  eachRow(db.get(), "PRAGMA integrity_check", &problems, [&](sqlite3_stmt* st) {
    if (!integrity.empty()) integrity += "; ";
    integrity += columnText(st, 0);
  });
  if (integrity != "ok") problems.push_back("integrity_check: " + integrity);

  std::set<std::string> tables;
  // An underscore in LIKE matches any character, so the escapes make it match literally.
  eachRow(db.get(), "SELECT name FROM sqlite_master WHERE type='table' AND name LIKE 'misc\\_spa\\_%' ESCAPE '\\'",
          &problems, [&](sqlite3_stmt* st) { tables.insert(columnText(st, 0)); });
  auto has = [&](const char* t) { return tables.count(t) > 0; };

  std::map<RowKey, Op> ops;  // by hotel, operation room, key
  if (has("misc_spa_operations")) {
    eachRow(db.get(), "SELECT hotel_id, room_id, key, version, payload, COALESCE(digest,'') FROM misc_spa_operations",
            &problems, [&](sqlite3_stmt* st) {
              Op op;
              op.hotel = columnText(st, 0);
              op.opRoom = columnText(st, 1);
              op.key = columnText(st, 2);
              op.version = sqlite3_column_int64(st, 3);
              op.receipt = columnText(st, 4);
              op.digest = columnText(st, 5);
              op.room = op.opRoom;
              // An unreadable receipt leaves both counts at -1, and the loop over the operations
              // reports it.
              auto v = parse(op.receipt);
              if (v && v->is_object()) {
                const json::object& o = v->get_object();
                if (op.opRoom == "_hotel") op.room = textMember(o, "room");
                op.ledger = intMember(o, "ledger");
                op.jobs = intMember(o, "jobs");
              }
              // std::move is only a cast: the key is built from copies of the strings first, and
              // op is emptied by the assignment afterwards.
              ops[{op.hotel, op.opRoom, op.key}] = std::move(op);
            });
  }
  std::map<RowKey, Row> ledger;
  if (has("misc_spa_ledger")) {
    eachRow(db.get(), "SELECT hotel_id, room_id, key, version, payload FROM misc_spa_ledger", &problems,
            [&](sqlite3_stmt* st) {
              Row r{columnText(st, 0), columnText(st, 1), columnText(st, 2), columnText(st, 4),
                    sqlite3_column_int64(st, 3)};
              ledger[{r.hotel, r.room, r.key}] = std::move(r);
            });
  }
  std::map<RowKey, JobRow> jobs;
  if (has("misc_spa_jobs")) {
    eachRow(db.get(),
            "SELECT hotel_id, room_id, key, version, COALESCE(attempts,0), COALESCE(done,0), "
            "COALESCE(lease_token,'') FROM misc_spa_jobs",
            &problems, [&](sqlite3_stmt* st) {
              JobRow j;
              j.hotel = columnText(st, 0);
              j.room = columnText(st, 1);
              j.key = columnText(st, 2);
              j.version = sqlite3_column_int64(st, 3);
              j.attempts = sqlite3_column_int64(st, 4);
              j.done = sqlite3_column_int64(st, 5) != 0;
              j.token = columnText(st, 6);
              jobs[{j.hotel, j.room, j.key}] = std::move(j);
            });
  }
  std::map<std::pair<std::string, std::string>, int64_t> accounts;  // hotel, room -> version
  if (has("misc_spa_stay_accounts")) {
    eachRow(db.get(), "SELECT hotel_id, room_id, version FROM misc_spa_stay_accounts WHERE key='account'", &problems,
            [&](sqlite3_stmt* st) { accounts[{columnText(st, 0), columnText(st, 1)}] = sqlite3_column_int64(st, 2); });
  }

  // Acknowledged commits.
  for (const auto& a : acks.commits) {
    // Looks the row up where it is stored, so a hotel-scoped commit is sought under "_hotel" and
    // not under its own room.
    const RowKey k{a.hotel, a.hotelScoped ? "_hotel" : a.room, a.key};
    auto it = ops.find(k);
    if (it == ops.end()) {
      problems.push_back("acknowledged commit without its operation row: " + where(k));
      continue;
    }
    if (it->second.version != a.version) {
      problems.push_back("acknowledged commit answered version " + std::to_string(a.version) + " but its operation row holds " +
                         std::to_string(it->second.version) + ": " + where(k));
    }
    if (it->second.digest != a.digest) problems.push_back("acknowledged commit with another digest: " + where(k));
    auto stored = parse(it->second.receipt);
    auto answered = parse(a.receipt);
    // Compares parsed values, so spacing and member order do not count: {"a":1,"b":2} equals {"b":
    // 2, "a": 1}. A receipt that does not parse on either side is a mismatch.
    if (!stored || !answered || *stored != *answered) {
      problems.push_back("acknowledged commit with another receipt: " + where(k));
    }
  }

  // Each operation's ledger rows and jobs, and nothing else.
  std::set<RowKey> expectedLedger, expectedJobs;
  // Grouped by the room the operation acts on, so hotel-scoped commits take their place in that
  // room's sequence.
  std::map<std::pair<std::string, std::string>, std::vector<int64_t>> versions;  // per room
  for (const auto& [k, op] : ops) {
    if (op.room.empty() || op.ledger < 0 || op.jobs < 0) {
      problems.push_back("operation row whose receipt names no room and counts: " + where(k));
      // Without its counts the operation adds no expected rows and no version, so its ledger rows
      // and jobs, if present, are reported below as having no operation.
      continue;
    }
    versions[{op.hotel, op.room}].push_back(op.version);
    for (int64_t i = 0; i < op.ledger; ++i) {
      // For commit key K with a ledger count of 2 the expected keys are SpaHash("K:0") and
      // SpaHash("K:1").
      const RowKey lk{op.hotel, op.room, SpaHash(op.key + ":" + std::to_string(i))};
      expectedLedger.insert(lk);
      auto it = ledger.find(lk);
      if (it == ledger.end()) {
        problems.push_back("operation without its ledger row " + std::to_string(i) + ": " + where(k));
      } else if (it->second.version != op.version) {
        problems.push_back("ledger row " + std::to_string(i) + " with version " + std::to_string(it->second.version) +
                           ", its operation's is " + std::to_string(op.version) + ": " + where(k));
      }
    }
    for (int64_t j = 0; j < op.jobs; ++j) {
      const RowKey jk{op.hotel, op.room, SpaJobKey(op.key, static_cast<int>(j))};
      expectedJobs.insert(jk);
      auto it = jobs.find(jk);
      if (it == jobs.end()) {
        problems.push_back("operation without its job " + std::to_string(j) + ": " + where(k));
      } else if (it->second.version != op.version) {
        problems.push_back("job " + std::to_string(j) + " with version " + std::to_string(it->second.version) +
                           ", its operation's is " + std::to_string(op.version) + ": " + where(k));
      }
    }
  }
  for (const auto& [k, row] : ledger) {
    // What passes this line belongs to no commit's count. Only a valve_result may do so, and it is
    // then checked against its job.
    if (expectedLedger.count(k) > 0) continue;
    auto v = parse(row.payload);
    if (!v || !v->is_object() || textMember(v->get_object(), "kind") != "valve_result") {
      problems.push_back("ledger row without its operation: " + where(k));
      continue;
    }
    const std::string job = textMember(v->get_object(), "job_id");
    const int64_t attempt = intMember(v->get_object(), "attempts");
    auto j = jobs.find({row.hotel, row.room, job});
    if (j == jobs.end()) {
      problems.push_back("valve_result naming no job of its room: " + where(k));
    } else if (attempt < 1 || attempt > j->second.attempts) {
      problems.push_back("valve_result for attempt " + std::to_string(attempt) + " of a job with " +
                         std::to_string(j->second.attempts) + " attempts: " + where(k));
    }
    // Recomputes the key from the payload, so a changed job_id or attempts is noticed even when
    // the job exists. It runs after a finding above too, so one row can give two lines.
    if (row.key != SpaHash("job-result:" + job + ":" + std::to_string(attempt))) {
      problems.push_back("valve_result whose key is not its job's and attempt's: " + where(k));
    }
  }
  for (const auto& [k, j] : jobs) {
    if (expectedJobs.count(k) == 0) problems.push_back("job without its operation: " + where(k));
    if (j.done && !j.token.empty()) problems.push_back("done job holding a lease token: " + where(k));
  }

  // Versions per room.
  for (auto& [room, list] : versions) {
    std::sort(list.begin(), list.end());
    bool sequence = true;
    // After sorting, position i must hold i + 1. Versions 1,3 fail at i = 1, where 2 is due; a
    // duplicate such as 1,1 fails there too.
    for (size_t i = 0; i < list.size(); ++i) sequence = sequence && list[i] == static_cast<int64_t>(i + 1);
    // Hides the function where for the rest of this loop body.
    const std::string where = "hotel " + room.first + " room " + room.second;
    if (!sequence) {
      std::string seen;
      for (int64_t v : list) seen += (seen.empty() ? "" : ",") + std::to_string(v);
      problems.push_back("room versions are not 1 to " + std::to_string(list.size()) + " once each (" + seen + "): " + where);
    }
    auto acct = accounts.find(room);
    // A room without an account row counts as version 0, which always mismatches here, since each
    // list holds at least one version.
    const int64_t have = acct == accounts.end() ? 0 : acct->second;
    // Compared with the number of operations, not the highest version: versions 1,3 with the
    // account at 3 give 3 against 2 and a second line.
    if (have != static_cast<int64_t>(list.size())) {
      problems.push_back("account version " + std::to_string(have) + " after " + std::to_string(list.size()) +
                         " operations: " + where);
    }
  }
  // The other direction: the loop above visits only rooms with operations, so an account on its
  // own would go unnoticed.
  for (const auto& [room, version] : accounts) {
    if (versions.count(room) == 0) {
      problems.push_back("account without operations: hotel " + room.first + " room " + room.second);
    }
  }

  // Claims and finishes.
  for (const auto& [ref, count] : acks.claims) {
    auto j = jobs.find(ref);
    if (j == jobs.end()) {
      problems.push_back("acknowledged claims of a missing job: " + where(ref));
    } else if (j->second.attempts < count) {
      problems.push_back("job with " + std::to_string(j->second.attempts) + " attempts after " + std::to_string(count) +
                         " acknowledged claims: " + where(ref));
    }
  }
  // One-way for the same reason: a done job whose finish was never acknowledged is no finding.
  for (const auto& ref : acks.finishedDone) {
    auto j = jobs.find(ref);
    if (j == jobs.end() || !j->second.done) problems.push_back("acknowledged final finish of a job not done: " + where(ref));
  }
  return problems;
}

}  // namespace slot::testing
