/*
 * Holds the simulated upstream's tables, keys, sessions and event streams in memory and renders
 * from them the JSON texts for manifest, schemas, table versions, key set and logins. A write goes
 * through writeRecords, which raises the table's version; publishChange can then announce that
 * version to the open streams, and the manifest, version list and login claims read the same
 * counter. A login builds claims from the stored user row, signs them with the last key and
 * records an upstream token that session() looks up later. The mutex is not recursive and the
 * helpers never take it, so a caller keeps it across a whole sequence of calls.
 */
#pragma once

// Internal state of the simulated upstream, shared by its public operations (upstream.cpp) and its
// request handlers (dispatch.cpp). Everything here is guarded by Upstream::State::mu.

#include <algorithm>
#include <boost/json.hpp>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "kiln/core/ascii.h"
#include "sim/http_util.h"
#include "sim/server.h"
#include "sim/upstream.h"

namespace slot::sim {
namespace detail {
namespace json = boost::json;

// The seven tables that decide who may log in; tokens name their versions by default.
inline const std::vector<std::string>& loginTables() {
  // Built once on first use and returned by reference. claimsFor falls back to this list when
  // authz_tables is unset.
  static const std::vector<std::string> tables = {
      "sys_auth_users",        "qeva_app_catalog", "sys_auth_user_apps",        "sys_auth_user_roles",
      "sys_auth_roles",        "sys_auth_permission_modules", "sys_auth_role_permissions"};
  return tables;
}

// Goes through the JSON serializer so that quotes, backslashes and control characters are escaped;
// schemaJson relies on this because it joins its text by hand.
inline std::string quote(std::string_view s) { return json::serialize(json::string(s)); }

inline std::string defaultPolicyJson() {
  return R"({"create_mode":"upstream","update_mode":"upstream","delete_mode":"deny","fields":{}})";
}

// The payload is pasted in unparsed, so it must already be one complete JSON value: `[]` gives
// `{"data":[]}`.
inline std::string envelope(std::string_view payload) {
  std::string out = "{\"data\":";
  out += payload;
  out += "}";
  return out;
}

// 24 bytes is a multiple of 3, so the random part is exactly 32 characters after the prefix.
inline std::string randomToken(std::string_view prefix) { return std::string(prefix) + Base64UrlEncode(RandomBytes(24)); }

// Text form of a field value as the slot compares it.
inline std::string textOf(const json::value& v) {
  if (v.is_string()) return std::string(v.get_string());
  if (v.is_int64()) return std::to_string(v.get_int64());
  if (v.is_uint64()) return std::to_string(v.get_uint64());
  if (v.is_double()) {
    double d = v.get_double();
    // A double without a fraction prints like an integer, so 3.0 and 3 both give "3" and compare
    // equal as text.
    if (d == static_cast<double>(static_cast<long long>(d))) return std::to_string(static_cast<long long>(d));
    return json::serialize(v);
  }
  if (v.is_bool()) return v.get_bool() ? "true" : "false";
  // Null, arrays and objects have no text form here and look the same as an empty string.
  return "";
}

// A missing value counts as false. Numbers are true when not zero; a string is true only as "1" or
// "true" in any letter case, so "yes" is false.
inline bool truthy(const json::value* v) {
  if (v == nullptr) return false;
  if (v->is_bool()) return v->get_bool();
  if (v->is_int64()) return v->get_int64() != 0;
  if (v->is_uint64()) return v->get_uint64() != 0;
  if (v->is_double()) return v->get_double() != 0;
  std::string t = Lower(textOf(*v));
  return t == "1" || t == "true";
}

// Uses the error-code form of parse, so malformed text gives nullopt instead of an exception.
// Valid JSON that is not an object, such as `[1]`, gives nullopt too.
inline std::optional<json::object> parseObject(std::string_view text) {
  json::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec || !v.is_object()) return std::nullopt;
  return std::move(v.as_object());
}

// A missing key, a null and an empty string all come back as "", so a caller that must tell them
// apart has to look at the object itself.
inline std::string memberText(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  return it == o.end() ? std::string() : textOf(it->value());
}

// Compares one pattern entry with one path segment at a time and collects the named ones. The
// pattern `files`, `{name...}` against `files`, `a`, `b%20c` sets name to "a/b c". After a false
// result params may hold names from the part that did match, so it is meaningful only on true.
inline bool matchPattern(const std::vector<std::string>& pattern, const std::vector<std::string>& raw_segments,
                  std::map<std::string, std::string>& params) {
  params.clear();
  std::size_t i = 0;
  for (; i < pattern.size(); ++i) {
    const std::string& p = pattern[i];
    bool named = p.size() >= 2 && p.front() == '{' && p.back() == '}';
    // A trailing-dots name takes all remaining segments, even none, in which case its value is
    // empty. It returns at once, so pattern entries after it are not looked at. The size test
    // demands at least one character of name: `{x...}` has 6 characters, `{...}` only 5.
    if (named && p.size() > 5 && p.compare(p.size() - 4, 4, "...}") == 0) {
      std::string rest;
      for (std::size_t k = i; k < raw_segments.size(); ++k) {
        if (k > i) rest += "/";
        // Decoding happens after the path was split, so an encoded slash ends up inside the value
        // and does not create another segment.
        rest += detail::PercentDecode(raw_segments[k], false);
      }
      params[p.substr(1, p.size() - 5)] = rest;
      return true;
    }
    if (i >= raw_segments.size()) return false;
    if (named) {
      params[p.substr(1, p.size() - 2)] = detail::PercentDecode(raw_segments[i], false);
    } else if (p != raw_segments[i]) {
      // Literal entries are compared with the raw segment, so a percent-encoded spelling of a
      // literal does not match.
      return false;
    }
  }
  // Left-over segments mean the path is longer than the pattern: two literals do not match three
  // segments.
  return i == raw_segments.size();
}

}  // namespace detail

namespace json = boost::json;
using detail::defaultPolicyJson;
using detail::envelope;
using detail::IEquals;
using detail::loginTables;
using detail::Lower;
using detail::matchPattern;
using detail::memberText;
using detail::parseObject;
using detail::quote;
using detail::randomToken;
using detail::textOf;
using detail::truthy;

// Carries its own mutex and condition variable, so waiting on a gate does not need the upstream's
// lock.
struct Gate::State {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool released = false;
  std::size_t arrived = 0;
};

// ---------------------------------------------------------------------------------------------
// State

struct Row {
  // The table version of the write that stored this row; rows written in one batch share it.
  std::int64_t sync_version = 0;
  json::object fields;  // without id and sync_version
};

struct TableData {
  TableSpec spec;
  // Rises by one for each writeRecords call, not for each row.
  std::int64_t version = 0;
  std::map<std::string, Row> rows;  // ordered by id, the page order
};

struct UserSession {
  std::string user_id;
  std::string app_code;
  // When false, session() treats the token as unknown although the entry is still in the map.
  bool active = true;
};

struct Route {
  std::string method;
  std::vector<std::string> pattern;
  Handler handler;
};

struct RuleEntry {
  int id;
  FaultRule rule;
};

struct Upstream::State {
  mutable std::mutex mu;
  mutable std::condition_variable cv;  // request log, event stream and stop changes
  detail::Server server;
  bool running = false;
  bool stopping = false;
  std::string host = "127.0.0.1";

  std::string client_id = "sim-terminal";
  std::string client_secret = "sim-terminal-secret";
  std::int64_t token_expires_in = 3600;
  bool require_machine_token = true;
  std::set<std::string> machine_tokens;
  std::string last_machine_token;

  Identity identity;
  std::vector<ConsumerApp> consumer_apps;
  // Parsed anew for each manifest; empty or malformed text leaves the member out.
  std::string storage_namespaces_json;
  std::int64_t manifest_version = 1;
  int poll_minutes = 5;
  // When set, it is served as the whole manifest exactly as given, with no check that it is JSON.
  std::optional<std::string> manifest_override;
  std::string schema_contract = "terminal.schema.v1";

  // Gives the order of tables in the manifest and schema texts. Each name must also be a key of
  // `tables`, because the renderers use at(), which throws on an unknown name.
  std::vector<std::string> table_order;
  // std::less<> lets table() search with a string_view without building a string first.
  std::map<std::string, TableData, std::less<>> tables;
  // Changes only what versionsJson reports; the tables' real versions, the manifest and the login
  // claims are unaffected.
  std::map<std::string, std::int64_t> versions_override;
  std::optional<std::int64_t> versions_manifest_override;
  PagePolicy page_policy;

  using FileKey = std::tuple<std::string, std::string, std::string>;  // collection, record, name (decoded)
  std::map<FileKey, std::string> files;
  std::map<FileKey, std::size_t> file_downloads;

  std::vector<std::shared_ptr<detail::EventStream>> streams;
  std::size_t streams_accepted = 0;
  std::optional<std::string> greeting;
  bool publish_on_write = true;
  std::uint64_t next_event = 0;

  // jwksJson lists every key here, so tokens signed by an earlier key can still be verified while
  // that key stays in the list. loginResult takes back(), so the list must not be empty when a
  // login is answered.
  std::vector<SigningKey> keys;  // last one is current
  std::optional<std::string> jwks_override;
  // In seconds, added to now() for the expiry claim and also sent as expires_in.
  std::int64_t access_ttl = 7200;
  // Unset means the seven login tables. Set but empty means no versions at all, and the claims
  // then omit authz_versions.
  std::optional<std::vector<std::string>> authz_tables;
  std::function<std::int64_t()> clock;

  std::map<std::string, Account> accounts;  // by username
  std::map<std::string, UserSession> upstream_tokens;
  std::map<std::string, std::string> spa_answers;
  std::map<std::string, std::string> space_command_replies;  // by idempotency key

  std::vector<Route> routes;
  std::vector<RuleEntry> faults;
  int next_fault = 0;

  std::deque<Request> log;
  std::uint64_t next_seq = 0;
  std::deque<std::string> status_reports;
  std::size_t log_limit = 0;
  Response status_reply = Response::Empty(204);

  // ---- helpers, all called with mu held ----

  std::int64_t now() const {
    // A configured clock replaces system time for the issue and expiry times of tokens, which
    // allows time to be moved without waiting.
    if (clock) return clock();
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

  // Null for an unknown name. Map nodes do not move, so the pointer stays valid while other tables
  // are added, until this table itself is erased.
  TableData* table(std::string_view name) {
    auto it = tables.find(name);
    return it == tables.end() ? nullptr : &it->second;
  }
  const TableData* table(std::string_view name) const {
    auto it = tables.find(name);
    return it == tables.end() ? nullptr : &it->second;
  }

  // An empty override means the digest is computed from the text. Manifest and schema both call
  // this with the same arguments, so their digests for a table agree.
  static std::string digestOf(const std::string& override_value, const std::string& text) {
    return override_value.empty() ? Sha256Hex(text) : override_value;
  }

  std::string manifestJson() const {
    if (manifest_override) return *manifest_override;
    json::object m;
    if (!storage_namespaces_json.empty()) {
      json::error_code ec;
      json::value ns = json::parse(storage_namespaces_json, ec);
      // Malformed namespace text is dropped quietly and the rest of the manifest is still served.
      if (!ec) m["storage_namespaces"] = std::move(ns);
    }
    m["protocol_version"] = identity.protocol_version;
    m["token_issuer"] = identity.token_issuer;
    m["source_instance_id"] = identity.source_instance_id;
    m["source_generation"] = identity.source_generation;
    m["terminal_id"] = identity.terminal_id;
    m["terminal_code"] = identity.terminal_code;
    m["app_code"] = identity.app_code;
    json::array apps;
    for (const auto& a : consumer_apps) {
      json::object o;
      if (!a.storage_namespace.empty()) o["storage_namespace"] = a.storage_namespace;
      o["app_id"] = a.app_id;
      o["app_code"] = a.app_code;
      if (!a.app_name.empty()) o["app_name"] = a.app_name;
      if (!a.local_prefix.empty()) o["local_prefix"] = a.local_prefix;
      o["primary"] = a.primary;
      apps.push_back(std::move(o));
    }
    m["consumer_apps"] = std::move(apps);
    m["manifest_version"] = manifest_version;
    m["poll_minutes"] = poll_minutes;
    json::array list;
    // Walks table_order and not the map, which would list the tables alphabetically.
    for (const auto& name : table_order) {
      const TableData& t = tables.at(name);
      if (!t.spec.in_manifest) continue;
      json::object o;
      o["collection"] = t.spec.name;
      o["collection_id"] = t.spec.collection_id;
      o["sort"] = t.spec.sort;
      o["latest_version"] = t.version;
      // Sent as text here, while schemaJson writes the same value as a number: 3 becomes "3".
      o["schema_version"] = std::to_string(t.spec.schema_version);
      o["schema_sha256"] = digestOf(t.spec.schema_sha256_override, t.spec.collection_json);
      o["mutation_policy_sha256"] = digestOf(t.spec.policy_sha256_override, t.spec.mutation_policy_json);
      list.push_back(std::move(o));
    }
    m["tables"] = std::move(list);
    return json::serialize(m);
  }

  // Built by hand: `kiln_collection` and `mutation_policy` must reach the client byte for byte.
  std::string schemaJson() const {
    std::string out = "{\"schema_contract_version\":" + quote(schema_contract) + ",\"collections\":[";
    bool first = true;
    for (const auto& name : table_order) {
      const TableData& t = tables.at(name);
      if (!t.spec.in_schema) continue;
      if (!first) out += ",";
      first = false;
      // A table may name its own contract version; an empty one takes the upstream's.
      const std::string& contract = t.spec.schema_contract_version.empty() ? schema_contract
                                                                           : t.spec.schema_contract_version;
      out += "{\"schema_contract_version\":" + quote(contract);
      out += ",\"collection\":" + quote(t.spec.name);
      out += ",\"collection_id\":" + quote(t.spec.collection_id);
      out += ",\"schema_version\":" + std::to_string(t.spec.schema_version);
      out += ",\"schema_sha256\":" + quote(digestOf(t.spec.schema_sha256_override, t.spec.collection_json));
      out += ",\"mutation_policy_sha256\":" +
             quote(digestOf(t.spec.policy_sha256_override, t.spec.mutation_policy_json));
      // Pasted in without parsing, so the client receives the same bytes the digest above was
      // computed from. Parsing and serializing again could change spacing or escapes and the
      // digest would no longer match.
      out += ",\"kiln_collection\":" + t.spec.collection_json;
      out += ",\"mutation_policy\":" + t.spec.mutation_policy_json;
      out += ",\"relation_dependencies\":[";
      for (std::size_t i = 0; i < t.spec.relation_dependencies.size(); ++i) {
        if (i > 0) out += ",";
        out += quote(t.spec.relation_dependencies[i]);
      }
      out += "]}";
    }
    out += "]}";
    return out;
  }

  // Starts from the manifest tables' real versions, then lays the overrides on top. A table at 4
  // with an override of 9 reports 9, and an override for a name outside the manifest adds an
  // entry. The ordered map makes the output sorted by name.
  std::string versionsJson() const {
    json::object tv;
    std::map<std::string, std::int64_t> sorted;
    for (const auto& name : table_order) {
      const TableData& t = tables.at(name);
      if (t.spec.in_manifest) sorted[name] = t.version;
    }
    for (const auto& [name, v] : versions_override) sorted[name] = v;
    for (const auto& [name, v] : sorted) tv[name] = v;
    json::object o;
    o["manifest_version"] = versions_manifest_override.value_or(manifest_version);
    o["tables"] = std::move(tv);
    return json::serialize(o);
  }

  // Publishes only the public half of each key, in the JWK form for Ed25519.
  std::string jwksJson() const {
    json::array list;
    for (const auto& k : keys) {
      json::object o;
      o["kty"] = "OKP";
      o["crv"] = "Ed25519";
      o["alg"] = "EdDSA";
      o["use"] = "sig";
      o["kid"] = k.Kid();
      o["x"] = k.PublicKeyBase64();
      list.push_back(std::move(o));
    }
    json::object o;
    o["keys"] = std::move(list);
    return json::serialize(o);
  }

  static json::object exportRow(const std::string& id, const Row& row) {
    json::object o;
    o["id"] = id;
    o["sync_version"] = row.sync_version;
    for (const auto& kv : row.fields) {
      // The row's own id and sync_version were set above; a stored field of the same name must not
      // replace them.
      if (kv.key() == "id" || kv.key() == "sync_version") continue;
      o[kv.key()] = kv.value();
    }
    return o;
  }

  // Appends the text json::serialize(exportRow(id, row)) gives, without building the object: a page
  // serves tens of thousands of rows.
  static void appendExportedRow(std::string& out, const std::string& id, const Row& row, json::serializer& sr) {
    // read() fills at most this buffer and returns the part it filled, so the loop in append
    // repeats until a long value is fully out.
    char buf[4096];
    const auto append = [&] {
      while (!sr.done()) out.append(sr.read(buf));
    };
    out += "{\"id\":";
    // The serializer refers to the text and does not copy it, so each reset must be followed by
    // append() before that text can change or go away.
    sr.reset(json::string_view(id));
    append();
    out += ",\"sync_version\":";
    out += std::to_string(row.sync_version);
    for (const auto& kv : row.fields) {
      if (kv.key() == "id" || kv.key() == "sync_version") continue;
      out += ',';
      sr.reset(kv.key());
      append();
      out += ':';
      sr.reset(&kv.value());
      append();
    }
    out += '}';
  }

  // Stores a batch under one new version and returns it: a table at 4 that gets three records
  // moves to 5, and all three rows carry 5. The version rises even if the batch is empty or no
  // record has an id. It does not publish anything; that is a separate call to publishChange.
  std::int64_t writeRecords(TableData& t, const std::vector<json::object>& records) {
    std::int64_t v = ++t.version;
    for (const auto& r : records) {
      std::string id = memberText(r, "id");
      // A record without an id has no key to be stored under and is skipped, while the rest of the
      // batch goes on.
      if (id.empty()) continue;
      Row row;
      row.sync_version = v;
      for (const auto& kv : r) {
        if (kv.key() == "id" || kv.key() == "sync_version") continue;
        row.fields[kv.key()] = kv.value();
      }
      // Replaces the row as a whole. Fields missing from the new record are gone, not merged, and
      // of two records with the same id in a batch the later one stays.
      t.rows[id] = std::move(row);
    }
    return v;
  }

  // The configured field comes first. Otherwise the name is taken from the data: the first field
  // ending in "_status", such as users_status, or plain "status" when there is none or the table
  // is empty.
  std::string statusFieldOf(const TableData& t) const {
    if (!t.spec.status_field.empty()) return t.spec.status_field;
    for (const auto& [id, row] : t.rows) {
      for (const auto& kv : row.fields) {
        std::string_view k = kv.key();
        if (k.size() > 7 && k.substr(k.size() - 7) == "_status") return std::string(k);
      }
      // Looks at the first row only, taking its field names as typical of the table.
      break;
    }
    return "status";
  }

  // Takes each stream's own mutex while mu is held, so code needing both must take mu first or the
  // two can deadlock.
  void broadcast(const std::string& text) {
    for (auto it = streams.begin(); it != streams.end();) {
      auto& s = *it;
      std::lock_guard lock(s->mu);
      if (s->gone) {
        it = streams.erase(it);
        continue;
      }
      // Only queues the text and wakes whoever waits on the stream; nothing is sent from here.
      s->out.push_back(text);
      s->cv.notify_all();
      ++it;
    }
  }

  // Does not look at publish_on_write, so the caller decides whether to announce. Unknown names
  // are left out of the event. Versions are read at this moment, so call it after the write.
  void publishChange(const std::vector<std::string>& names) {
    Event e;
    e.event_id = "evt-" + std::to_string(++next_event);
    e.manifest_version = manifest_version;
    for (const auto& n : names) {
      if (const TableData* t = table(n)) e.changed_tables[n] = t->version;
    }
    // The "data: " prefix and the blank line are server-sent event framing; without the blank line
    // a client would keep waiting for the end of the event.
    broadcast("data: " + e.Json() + "\n\n");
  }

  // Null when the users table or the row is missing. The pointer leads into the live row, so a
  // later write to that user changes what it shows.
  const json::object* userRecord(std::string_view user_id) const {
    const TableData* t = table("sys_auth_users");
    if (t == nullptr) return nullptr;
    auto it = t->rows.find(std::string(user_id));
    return it == t->rows.end() ? nullptr : &it->second.fields;
  }

  AccessClaims claimsFor(std::string_view user_id, std::string_view app_code) const {
    AccessClaims c;
    c.iss = identity.token_issuer;
    c.sub = std::string(user_id);
    c.aud = std::string(app_code);
    c.terminal_id = identity.terminal_id;
    c.jti = "jti_" + detail::NewRecordID();
    c.iat = now();
    // With the default lifetime, a token issued at 1000 expires at 8200.
    c.exp = c.iat + access_ttl;
    if (const json::object* u = userRecord(user_id)) {
      auto it = u->find("users_auth_epoch");
      if (it != u->end()) {
        // Goes through textOf so that the epoch may be stored as a number or as digits in a
        // string; text that is not a number counts as 0.
        auto n = detail::ParseInt(textOf(it->value()));
        c.auth_epoch = n.value_or(0);
      }
    }
    const std::vector<std::string>& list = authz_tables ? *authz_tables : loginTables();
    for (const auto& name : list) {
      // Records the versions as they are at issue, so a later write to one of these tables makes
      // the token's number older than the table's. A listed table that does not exist is left out.
      if (const TableData* t = table(name)) c.authz_versions[name] = t->version;
    }
    return c;
  }

  bool supportsApp(std::string_view app) const {
    std::string a = Lower(kiln::TrimASCII(app));
    // Refused before any comparison; otherwise a blank code would match an app whose configured
    // code is blank.
    if (a.empty()) return false;
    // The upstream's own app is accepted even when it is not among the consumer apps.
    if (a == Lower(kiln::TrimASCII(identity.app_code))) return true;
    for (const auto& c : consumer_apps) {
      if (a == Lower(kiln::TrimASCII(c.app_code))) return true;
    }
    return false;
  }

  // Copies three columns under their public names and nothing else from the row. A column the row
  // lacks is omitted, and an unknown user yields an object with only the id.
  json::object userObject(std::string_view user_id) const {
    json::object u;
    u["id"] = user_id;
    if (const json::object* rec = userRecord(user_id)) {
      for (auto [key, out] : {std::pair{"users_username", "username"}, std::pair{"users_display_name", "display_name"},
                              std::pair{"users_status", "status"}}) {
        auto it = rec->find(key);
        if (it != rec->end()) u[out] = it->value();
      }
    }
    return u;
  }

  // A login result for the user and app: a fresh access token, a fresh upstream token.
  std::string loginResult(std::string_view user_id, std::string_view app_code) {
    // Neither the user's status nor the app is checked here; userRefusal and supportsApp give
    // those answers and have to be asked first.
    AccessClaims c = claimsFor(user_id, app_code);
    std::string upstream = randomToken("ut_");
    // Only the upstream token is remembered. The access token carries its own claims and signature
    // and is not stored.
    upstream_tokens[upstream] = UserSession{std::string(user_id), std::string(app_code), true};
    json::object o;
    o["access_token"] = MakeAccessToken(c, keys.back());
    o["upstream_token"] = upstream;
    o["expires_in"] = access_ttl;
    o["jti"] = c.jti;
    o["app_code"] = app_code;
    o["user"] = userObject(user_id);
    return json::serialize(o);
  }

  // Refusal text when the user may not get a token now; empty when it may.
  std::string userRefusal(std::string_view user_id) const {
    if (const json::object* rec = userRecord(user_id)) {
      std::string status = memberText(*rec, "users_status");
      // Compared exactly, in lower case. Any other status, and a user without a row, gives the
      // empty text, so whether the user exists is a separate question for userRecord.
      if (status == "archived" || status == "locked" || status == "suspended") return "用户已停用";
    }
    return "";
  }

  // An unknown token and a deactivated one both give null, so callers cannot tell them apart.
  const UserSession* session(std::string_view token) const {
    auto it = upstream_tokens.find(std::string(token));
    if (it == upstream_tokens.end() || !it->second.active) return nullptr;
    return &it->second;
  }
};

// The request handler the server runs for every request of this upstream.
detail::Server::Handler MakeDispatcher(Upstream::State& state);

}  // namespace slot::sim
