#include "sim/upstream.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <tuple>

#include "sim/http_util.h"
#include "sim/server.h"

namespace slot::sim {
namespace json = boost::json;
using detail::IEquals;
using detail::Lower;

namespace {

constexpr std::string_view kPrefix = "/api/qeva/v1";

// The seven tables that decide who may log in; tokens name their versions by default.
const std::vector<std::string>& loginTables() {
  static const std::vector<std::string> tables = {
      "sys_auth_users",        "qeva_app_catalog", "sys_auth_user_apps",        "sys_auth_user_roles",
      "sys_auth_roles",        "sys_auth_permission_modules", "sys_auth_role_permissions"};
  return tables;
}

std::string quote(std::string_view s) { return json::serialize(json::string(s)); }

std::string defaultPolicyJson() {
  return R"({"create_mode":"upstream","update_mode":"upstream","delete_mode":"deny","fields":{}})";
}

std::string envelope(std::string_view payload) {
  std::string out = "{\"data\":";
  out += payload;
  out += "}";
  return out;
}

std::string randomToken(std::string_view prefix) { return std::string(prefix) + Base64UrlEncode(RandomBytes(24)); }

// Text form of a field value as the slot compares it.
std::string textOf(const json::value& v) {
  if (v.is_string()) return std::string(v.get_string());
  if (v.is_int64()) return std::to_string(v.get_int64());
  if (v.is_uint64()) return std::to_string(v.get_uint64());
  if (v.is_double()) {
    double d = v.get_double();
    if (d == static_cast<double>(static_cast<long long>(d))) return std::to_string(static_cast<long long>(d));
    return json::serialize(v);
  }
  if (v.is_bool()) return v.get_bool() ? "true" : "false";
  return "";
}

bool truthy(const json::value* v) {
  if (v == nullptr) return false;
  if (v->is_bool()) return v->get_bool();
  if (v->is_int64()) return v->get_int64() != 0;
  if (v->is_uint64()) return v->get_uint64() != 0;
  if (v->is_double()) return v->get_double() != 0;
  std::string t = Lower(textOf(*v));
  return t == "1" || t == "true";
}

std::optional<json::object> parseObject(std::string_view text) {
  json::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec || !v.is_object()) return std::nullopt;
  return std::move(v.as_object());
}

std::string memberText(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  return it == o.end() ? std::string() : textOf(it->value());
}

bool matchPattern(const std::vector<std::string>& pattern, const std::vector<std::string>& raw_segments,
                  std::map<std::string, std::string>& params) {
  params.clear();
  std::size_t i = 0;
  for (; i < pattern.size(); ++i) {
    const std::string& p = pattern[i];
    bool named = p.size() >= 2 && p.front() == '{' && p.back() == '}';
    if (named && p.size() > 5 && p.compare(p.size() - 4, 4, "...}") == 0) {
      std::string rest;
      for (std::size_t k = i; k < raw_segments.size(); ++k) {
        if (k > i) rest += "/";
        rest += detail::PercentDecode(raw_segments[k], false);
      }
      params[p.substr(1, p.size() - 5)] = rest;
      return true;
    }
    if (i >= raw_segments.size()) return false;
    if (named) {
      params[p.substr(1, p.size() - 2)] = detail::PercentDecode(raw_segments[i], false);
    } else if (p != raw_segments[i]) {
      return false;
    }
  }
  return i == raw_segments.size();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Request, Response, Gate, Event

std::string_view EndpointName(Endpoint e) {
  switch (e) {
    case Endpoint::kClientToken: return "client-token";
    case Endpoint::kManifest: return "manifest";
    case Endpoint::kVersions: return "versions";
    case Endpoint::kSchema: return "schema";
    case Endpoint::kPage: return "page";
    case Endpoint::kFile: return "file";
    case Endpoint::kJwks: return "jwks";
    case Endpoint::kStatus: return "status";
    case Endpoint::kLogin: return "login";
    case Endpoint::kInitialPassword: return "initial-password";
    case Endpoint::kRefresh: return "refresh";
    case Endpoint::kEvents: return "events";
    case Endpoint::kSpaRechargeApps: return "spa-recharge-apps";
    case Endpoint::kIdentity: return "identity";
    case Endpoint::kIdentityFromSession: return "identity-from-session";
    case Endpoint::kMutation: return "mutation";
    case Endpoint::kSpaceCommand: return "space-command";
    case Endpoint::kUpgradeExecution: return "upgrade-execution";
    case Endpoint::kIotAuthSnapshot: return "iot-auth-snapshot";
    case Endpoint::kIotRegister: return "iot-register";
    case Endpoint::kOther: return "other";
  }
  return "other";
}

std::optional<std::string> Request::HeaderValue(std::string_view name) const {
  for (const auto& h : headers) {
    if (IEquals(h.name, name)) return h.value;
  }
  return std::nullopt;
}

std::vector<std::string> Request::HeaderValues(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& h : headers) {
    if (IEquals(h.name, name)) out.push_back(h.value);
  }
  return out;
}

std::optional<std::string> Request::QueryValue(std::string_view name) const {
  for (const auto& [k, v] : query) {
    if (k == name) return v;
  }
  return std::nullopt;
}

std::vector<std::string> Request::QueryKeys() const {
  std::vector<std::string> out;
  for (const auto& [k, v] : query) out.push_back(k);
  return out;
}

Response Response::Json(int status, std::string body) {
  Response r;
  r.status = status;
  r.headers.push_back({"Content-Type", "application/json"});
  r.body = std::move(body);
  return r;
}

Response Response::Data(std::string_view payload_json, int status) { return Json(status, envelope(payload_json)); }

Response Response::Error(int status, std::string_view code, std::string_view message) {
  return Json(status, "{\"error\":{\"code\":" + quote(code) + ",\"message\":" + quote(message) + "}}");
}

Response Response::Empty(int status) {
  Response r;
  r.status = status;
  return r;
}

struct Gate::State {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool released = false;
  std::size_t arrived = 0;
};

Gate::Gate() : s_(std::make_shared<State>()) {}

void Gate::Release() {
  std::lock_guard lock(s_->mu);
  s_->released = true;
  s_->cv.notify_all();
}

std::size_t Gate::Arrived() const {
  std::lock_guard lock(s_->mu);
  return s_->arrived;
}

bool Gate::WaitArrived(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(s_->mu);
  return s_->cv.wait_for(lock, timeout, [&] { return s_->arrived >= n; });
}

std::string Event::Json() const {
  json::object o;
  o["event_id"] = event_id;
  o["manifest_version"] = manifest_version;
  json::object changed;
  for (const auto& [t, v] : changed_tables) changed[t] = v;
  o["changed_tables"] = std::move(changed);
  return json::serialize(o);
}

std::string BaseCollectionJson(std::string_view name, std::string_view collection_id,
                               const std::vector<std::pair<std::string, std::string>>& fields) {
  json::array list;
  {
    // The system id field every base collection starts with.
    json::object id;
    id["id"] = "text3208210256";
    id["name"] = "id";
    id["type"] = "text";
    id["system"] = true;
    id["hidden"] = false;
    id["required"] = true;
    id["presentable"] = false;
    id["min"] = 15;
    id["max"] = 15;
    id["pattern"] = "^[a-z0-9]+$";
    id["primaryKey"] = true;
    id["autogeneratePattern"] = "[a-z0-9]{15}";
    list.push_back(std::move(id));
  }
  bool has_version = false;
  auto add = [&](const std::string& field, const std::string& spec) {
    std::string type = spec;
    std::string target;
    if (spec.rfind("relation:", 0) == 0) {
      type = "relation";
      target = spec.substr(9);
    }
    json::object f;
    // Stable field ids keep a regenerated data set's definitions (and digests) unchanged.
    f["id"] = type.substr(0, 4) + Sha256Hex(std::string(name) + "/" + field).substr(0, 10);
    f["name"] = field;
    f["type"] = type;
    f["system"] = false;
    f["hidden"] = false;
    f["required"] = false;
    f["presentable"] = false;
    if (type == "relation") {
      f["collectionId"] = target;
      f["cascadeDelete"] = false;
      f["minSelect"] = 0;
      f["maxSelect"] = 1;
    }
    if (type == "file") {
      f["maxSelect"] = 1;
      f["maxSize"] = 5242880;
      f["mimeTypes"] = json::array();
      f["thumbs"] = json::array();
      f["protected"] = false;
    }
    list.push_back(std::move(f));
  };
  for (const auto& [field, type] : fields) {
    if (field.size() > 9 && field.compare(field.size() - 9, 9, "_sync_ver") == 0) has_version = true;
    add(field, type);
  }
  if (!has_version) {
    std::string base(name);
    auto us = base.rfind('_');
    std::string stem = us == std::string::npos ? base : base.substr(us + 1);
    add(stem + "_sync_ver", "number");
  }
  json::object c;
  c["id"] = collection_id;
  c["name"] = name;
  c["type"] = "base";
  c["system"] = false;
  c["listRule"] = nullptr;
  c["viewRule"] = nullptr;
  c["createRule"] = nullptr;
  c["updateRule"] = nullptr;
  c["deleteRule"] = nullptr;
  c["fields"] = std::move(list);
  c["indexes"] = json::array();
  return json::serialize(c);
}

// ---------------------------------------------------------------------------------------------
// State

struct Row {
  std::int64_t sync_version = 0;
  json::object fields;  // without id and sync_version
};

struct TableData {
  TableSpec spec;
  std::int64_t version = 0;
  std::map<std::string, Row> rows;  // ordered by id, the page order
};

struct UserSession {
  std::string user_id;
  std::string app_code;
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
  std::string storage_namespaces_json;
  std::int64_t manifest_version = 1;
  int poll_minutes = 5;
  std::optional<std::string> manifest_override;
  std::string schema_contract = "terminal.schema.v1";

  std::vector<std::string> table_order;
  std::map<std::string, TableData, std::less<>> tables;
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

  std::vector<SigningKey> keys;  // last one is current
  std::optional<std::string> jwks_override;
  std::int64_t access_ttl = 7200;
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
    if (clock) return clock();
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

  TableData* table(std::string_view name) {
    auto it = tables.find(name);
    return it == tables.end() ? nullptr : &it->second;
  }
  const TableData* table(std::string_view name) const {
    auto it = tables.find(name);
    return it == tables.end() ? nullptr : &it->second;
  }

  static std::string digestOf(const std::string& override_value, const std::string& text) {
    return override_value.empty() ? Sha256Hex(text) : override_value;
  }

  std::string manifestJson() const {
    if (manifest_override) return *manifest_override;
    json::object m;
    if (!storage_namespaces_json.empty()) {
      json::error_code ec;
      json::value ns = json::parse(storage_namespaces_json, ec);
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
    for (const auto& name : table_order) {
      const TableData& t = tables.at(name);
      if (!t.spec.in_manifest) continue;
      json::object o;
      o["collection"] = t.spec.name;
      o["collection_id"] = t.spec.collection_id;
      o["sort"] = t.spec.sort;
      o["latest_version"] = t.version;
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
      const std::string& contract = t.spec.schema_contract_version.empty() ? schema_contract
                                                                           : t.spec.schema_contract_version;
      out += "{\"schema_contract_version\":" + quote(contract);
      out += ",\"collection\":" + quote(t.spec.name);
      out += ",\"collection_id\":" + quote(t.spec.collection_id);
      out += ",\"schema_version\":" + std::to_string(t.spec.schema_version);
      out += ",\"schema_sha256\":" + quote(digestOf(t.spec.schema_sha256_override, t.spec.collection_json));
      out += ",\"mutation_policy_sha256\":" +
             quote(digestOf(t.spec.policy_sha256_override, t.spec.mutation_policy_json));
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
      if (kv.key() == "id" || kv.key() == "sync_version") continue;
      o[kv.key()] = kv.value();
    }
    return o;
  }

  std::int64_t writeRecords(TableData& t, const std::vector<json::object>& records) {
    std::int64_t v = ++t.version;
    for (const auto& r : records) {
      std::string id = memberText(r, "id");
      if (id.empty()) continue;
      Row row;
      row.sync_version = v;
      for (const auto& kv : r) {
        if (kv.key() == "id" || kv.key() == "sync_version") continue;
        row.fields[kv.key()] = kv.value();
      }
      t.rows[id] = std::move(row);
    }
    return v;
  }

  std::string statusFieldOf(const TableData& t) const {
    if (!t.spec.status_field.empty()) return t.spec.status_field;
    for (const auto& [id, row] : t.rows) {
      for (const auto& kv : row.fields) {
        std::string_view k = kv.key();
        if (k.size() > 7 && k.substr(k.size() - 7) == "_status") return std::string(k);
      }
      break;
    }
    return "status";
  }

  void broadcast(const std::string& text) {
    for (auto it = streams.begin(); it != streams.end();) {
      auto& s = *it;
      std::lock_guard lock(s->mu);
      if (s->gone) {
        it = streams.erase(it);
        continue;
      }
      s->out.push_back(text);
      s->cv.notify_all();
      ++it;
    }
  }

  void publishChange(const std::vector<std::string>& names) {
    Event e;
    e.event_id = "evt-" + std::to_string(++next_event);
    e.manifest_version = manifest_version;
    for (const auto& n : names) {
      if (const TableData* t = table(n)) e.changed_tables[n] = t->version;
    }
    broadcast("data: " + e.Json() + "\n\n");
  }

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
    c.exp = c.iat + access_ttl;
    if (const json::object* u = userRecord(user_id)) {
      auto it = u->find("users_auth_epoch");
      if (it != u->end()) {
        auto n = detail::ParseInt(textOf(it->value()));
        c.auth_epoch = n.value_or(0);
      }
    }
    const std::vector<std::string>& list = authz_tables ? *authz_tables : loginTables();
    for (const auto& name : list) {
      if (const TableData* t = table(name)) c.authz_versions[name] = t->version;
    }
    return c;
  }

  bool supportsApp(std::string_view app) const {
    std::string a = Lower(detail::Trim(app));
    if (a.empty()) return false;
    if (a == Lower(detail::Trim(identity.app_code))) return true;
    for (const auto& c : consumer_apps) {
      if (a == Lower(detail::Trim(c.app_code))) return true;
    }
    return false;
  }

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
    AccessClaims c = claimsFor(user_id, app_code);
    std::string upstream = randomToken("ut_");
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
      if (status == "archived" || status == "locked" || status == "suspended") return "用户已停用";
    }
    return "";
  }

  const UserSession* session(std::string_view token) const {
    auto it = upstream_tokens.find(std::string(token));
    if (it == upstream_tokens.end() || !it->second.active) return nullptr;
    return &it->second;
  }
};

// ---------------------------------------------------------------------------------------------
// Request handling

namespace {

std::optional<std::string> bearer(const Request& r) {
  auto v = r.HeaderValue("Authorization");
  if (!v || v->rfind("Bearer ", 0) != 0) return std::nullopt;
  return v->substr(7);
}

struct Classified {
  Endpoint endpoint = Endpoint::kOther;
  std::map<std::string, std::string> params;
};

Classified classify(const std::vector<std::string>& seg) {
  struct Pattern {
    Endpoint e;
    std::vector<std::string> p;
  };
  static const std::vector<Pattern> patterns = {
      {Endpoint::kClientToken, {"api", "qeva", "v1", "auth", "client-token"}},
      {Endpoint::kManifest, {"api", "qeva", "v1", "terminal", "manifest"}},
      {Endpoint::kVersions, {"api", "qeva", "v1", "terminal", "versions"}},
      {Endpoint::kSchema, {"api", "qeva", "v1", "terminal", "schema"}},
      {Endpoint::kPage, {"api", "qeva", "v1", "terminal", "tables", "{table}", "records"}},
      {Endpoint::kFile, {"api", "qeva", "v1", "terminal", "files", "{collection}", "{record}", "{name}"}},
      {Endpoint::kJwks, {"api", "qeva", "v1", "terminal", "auth", "jwks"}},
      {Endpoint::kStatus, {"api", "qeva", "v1", "terminal", "status"}},
      {Endpoint::kLogin, {"api", "qeva", "v1", "terminal", "auth", "password"}},
      {Endpoint::kInitialPassword, {"api", "qeva", "v1", "terminal", "auth", "password", "initial"}},
      {Endpoint::kRefresh, {"api", "qeva", "v1", "terminal", "auth", "refresh"}},
      {Endpoint::kEvents, {"api", "qeva", "v1", "terminal", "events"}},
      {Endpoint::kSpaRechargeApps, {"api", "qeva", "v1", "terminal", "spa", "hotels", "{hotel}", "recharge-apps"}},
      {Endpoint::kIdentityFromSession, {"api", "qeva", "v1", "terminal", "identity", "from-session"}},
      {Endpoint::kIdentity, {"api", "qeva", "v1", "terminal", "identity", "{operation}"}},
      {Endpoint::kMutation, {"api", "qeva", "v1", "terminal", "collections", "{collection}", "records"}},
      {Endpoint::kMutation, {"api", "qeva", "v1", "terminal", "collections", "{collection}", "records", "{id}"}},
      {Endpoint::kSpaceCommand, {"api", "qeva", "v1", "terminal", "zanto", "space-commands", "{command}"}},
      {Endpoint::kUpgradeExecution, {"api", "qeva", "v1", "upgrade-execution", "{operation}"}},
      {Endpoint::kIotAuthSnapshot, {"api", "qeva", "v1", "iot", "auth-snapshot"}},
      {Endpoint::kIotRegister, {"api", "qeva", "v1", "iot", "register"}},
  };
  Classified c;
  for (const auto& p : patterns) {
    if (matchPattern(p.p, seg, c.params)) {
      c.endpoint = p.e;
      return c;
    }
  }
  c.params.clear();
  return c;
}

Response unauthorized(std::string_view message) { return Response::Error(401, "UNAUTHORIZED", message); }

}  // namespace

class Dispatcher {
 public:
  explicit Dispatcher(Upstream::State& s) : s_(s) {}

  detail::Reply Handle(detail::WireRequest& wire) {
    Request req = parse(wire);
    std::optional<Fault> fault;
    std::optional<Handler> scripted;
    {
      std::lock_guard lock(s_.mu);
      req.seq = ++s_.next_seq;
      s_.log.push_back(req);
      if (s_.log_limit > 0 && s_.log.size() > s_.log_limit) s_.log.pop_front();
      s_.cv.notify_all();
      fault = takeFault(req);
      scripted = findRoute(req);
    }
    if (fault) {
      if (fault->delay.count() > 0) {
        std::unique_lock lock(s_.mu);
        s_.cv.wait_for(lock, fault->delay, [&] { return s_.stopping; });
      }
      if (fault->gate) waitGate(*fault->gate);
      if (fault->drop) {
        detail::Reply r;
        r.drop_now = true;
        return r;
      }
      if (fault->status != 0) {
        Response resp;
        resp.status = fault->status;
        resp.headers = fault->headers;
        resp.body = fault->body;
        if (!resp.body.empty() && !hasHeader(resp, "Content-Type")) {
          resp.headers.push_back({"Content-Type", "application/json"});
        }
        return finish(std::move(resp), *fault);
      }
    }
    if (scripted) {
      return finish((*scripted)(req), fault.value_or(Fault{}));
    }
    if (req.endpoint == Endpoint::kEvents) {
      std::optional<Response> refusal;
      {
        std::lock_guard lock(s_.mu);
        refusal = req.method == "GET" ? checkMachine(req) : methodNotAllowed();
      }
      if (refusal) return finish(std::move(*refusal), fault.value_or(Fault{}));
      return openStream();
    }
    Response resp;
    {
      std::lock_guard lock(s_.mu);
      resp = builtin(req);
    }
    return finish(std::move(resp), fault.value_or(Fault{}));
  }

 private:
  static bool hasHeader(const Response& r, std::string_view name) {
    for (const auto& h : r.headers) {
      if (IEquals(h.name, name)) return true;
    }
    return false;
  }

  static Request parse(detail::WireRequest& wire) {
    Request req;
    req.connection = wire.connection;
    req.method = wire.method;
    req.target = wire.target;
    auto q = wire.target.find('?');
    req.raw_path = wire.target.substr(0, q);
    req.raw_query = q == std::string::npos ? "" : wire.target.substr(q + 1);
    req.query = detail::ParseQuery(req.raw_query);
    for (auto& [k, v] : wire.headers) req.headers.push_back({k, v});
    req.body = std::move(wire.body);
    auto seg = detail::SplitRawPath(req.raw_path);
    req.path.clear();
    for (const auto& s : seg) req.path += "/" + detail::PercentDecode(s, false);
    Classified c = classify(seg);
    req.endpoint = c.endpoint;
    req.params = std::move(c.params);
    return req;
  }

  std::optional<Fault> takeFault(const Request& req) {
    for (auto& entry : s_.faults) {
      FaultRule& r = entry.rule;
      if (r.times == 0) continue;
      if (r.endpoint && *r.endpoint != req.endpoint) continue;
      if (!r.method.empty() && r.method != req.method) continue;
      if (!r.path_prefix.empty() && req.path.rfind(r.path_prefix, 0) != 0) continue;
      if (!r.table.empty()) {
        auto it = req.params.find(req.endpoint == Endpoint::kPage ? "table" : "collection");
        if (it == req.params.end() || it->second != r.table) continue;
      }
      if (r.times > 0) --r.times;
      return r.fault;
    }
    return std::nullopt;
  }

  std::optional<Handler> findRoute(Request& req) {
    auto seg = detail::SplitRawPath(req.raw_path);
    // Latest registration first, so a test can override its own earlier route.
    for (auto it = s_.routes.rbegin(); it != s_.routes.rend(); ++it) {
      if (it->method != "*" && it->method != req.method) continue;
      std::map<std::string, std::string> params;
      if (matchPattern(it->pattern, seg, params)) {
        for (auto& [k, v] : params) req.params[k] = v;
        return it->handler;
      }
    }
    return std::nullopt;
  }

  void waitGate(Gate& gate) {
    auto st = gate.s_;
    std::unique_lock lock(st->mu);
    ++st->arrived;
    st->cv.notify_all();
    while (!st->released) {
      st->cv.wait_for(lock, std::chrono::milliseconds(50));
      std::lock_guard outer(s_.mu);
      if (s_.stopping) break;
    }
  }

  static detail::Reply finish(Response resp, const Fault& fault) {
    detail::Reply r;
    r.status = resp.status;
    for (auto& h : resp.headers) r.headers.emplace_back(h.name, h.value);
    r.body = std::move(resp.body);
    if (fault.pad_to > r.body.size()) r.body.append(fault.pad_to - r.body.size(), ' ');
    r.drop_after = fault.drop_after;
    return r;
  }

  detail::Reply openStream() {
    auto stream = std::make_shared<detail::EventStream>();
    std::lock_guard lock(s_.mu);
    stream->index = static_cast<int>(++s_.streams_accepted);
    std::string greeting = s_.greeting ? *s_.greeting
                                       : "data: {\"event_id\":\"connected-" + std::to_string(stream->index) +
                                             "\",\"manifest_version\":" + std::to_string(s_.manifest_version) +
                                             "}\n\n";
    if (!greeting.empty()) stream->out.push_back(greeting);
    s_.streams.push_back(stream);
    s_.cv.notify_all();
    detail::Reply r;
    r.stream = stream;
    return r;
  }

  std::optional<Response> checkMachine(const Request& req) {
    if (!s_.require_machine_token) return std::nullopt;
    auto token = bearer(req);
    if (!token || s_.machine_tokens.count(*token) == 0) return unauthorized("数据终端令牌无效");
    return std::nullopt;
  }

  std::optional<Response> checkTerminalHeader(const Request& req) {
    if (!s_.require_machine_token) return std::nullopt;
    auto token = req.HeaderValue("X-QEVA-Terminal-Token");
    if (!token || s_.machine_tokens.count(*token) == 0) return unauthorized("数据终端令牌无效");
    return std::nullopt;
  }

  // The user's upstream session named by the bearer; refusal when absent.
  const UserSession* userSession(const Request& req) {
    auto token = bearer(req);
    if (!token) return nullptr;
    return s_.session(*token);
  }

  Response builtin(const Request& req) {
    switch (req.endpoint) {
      case Endpoint::kClientToken: return clientToken(req);
      case Endpoint::kManifest:
      case Endpoint::kVersions:
      case Endpoint::kSchema:
      case Endpoint::kJwks: {
        if (req.method != "GET") return methodNotAllowed();
        if (auto r = checkMachine(req)) return *r;
        if (req.endpoint == Endpoint::kManifest) return Response::Data(s_.manifestJson());
        if (req.endpoint == Endpoint::kVersions) return Response::Data(s_.versionsJson());
        if (req.endpoint == Endpoint::kSchema) return Response::Data(s_.schemaJson());
        if (s_.jwks_override) return Response::Json(200, *s_.jwks_override);
        return Response::Json(200, s_.jwksJson());
      }
      case Endpoint::kPage: return page(req);
      case Endpoint::kFile: return file(req);
      case Endpoint::kStatus: return status(req);
      case Endpoint::kLogin: return login(req);
      case Endpoint::kInitialPassword: return initialPassword(req);
      case Endpoint::kRefresh: return refresh(req);
      case Endpoint::kSpaRechargeApps: return spa(req);
      case Endpoint::kIdentity: return identity(req);
      case Endpoint::kIdentityFromSession: return fromSession(req);
      case Endpoint::kMutation: return mutation(req);
      case Endpoint::kSpaceCommand: return spaceCommand(req);
      case Endpoint::kUpgradeExecution: return upgrade(req);
      case Endpoint::kIotAuthSnapshot: return iotSnapshot(req);
      case Endpoint::kIotRegister: return iotRegister(req);
      case Endpoint::kEvents:
      case Endpoint::kOther: break;
    }
    return Response::Error(404, "NOT_FOUND", "接口不存在");
  }

  static Response methodNotAllowed() { return Response::Error(405, "METHOD_NOT_ALLOWED", "方法不允许"); }
  static Response badRequest(std::string_view message) { return Response::Error(400, "INVALID_REQUEST", message); }

  Response clientToken(const Request& req) {
    if (req.method != "POST") return methodNotAllowed();
    auto body = parseObject(req.body);
    if (!body) return badRequest("请求体无效");
    if (memberText(*body, "client_id") != s_.client_id || memberText(*body, "client_secret") != s_.client_secret) {
      return Response::Error(401, "INVALID_CLIENT", "数据终端凭据无效");
    }
    std::string token = randomToken("mt_");
    s_.machine_tokens.insert(token);
    s_.last_machine_token = token;
    json::object o;
    o["access_token"] = token;
    o["expires_in"] = s_.token_expires_in;
    return Response::Data(json::serialize(o));
  }

  Response page(const Request& req) {
    if (req.method != "GET") return methodNotAllowed();
    if (auto r = checkMachine(req)) return *r;
    const std::string& name = req.params.at("table");
    const TableData* t = s_.table(name);
    if (t == nullptr) return Response::Error(404, "TABLE_NOT_FOUND", "表不存在: " + name);
    auto from = detail::ParseInt(req.QueryValue("from_version").value_or(""));
    auto to = detail::ParseInt(req.QueryValue("to_version").value_or(""));
    auto size = detail::ParseInt(req.QueryValue("page_size").value_or(""));
    if (!from || !to || !size || *from < 0 || *to < *from || *size < 1) {
      return badRequest("from_version、to_version或page_size无效");
    }
    const PagePolicy& policy = s_.page_policy;
    if (policy.refuse_above > 0 && *size > policy.refuse_above) {
      return Response::Error(400, "PAGE_SIZE_TOO_LARGE",
                             "page_size exceeds the limit of " + std::to_string(policy.refuse_above));
    }
    std::string cursor = req.QueryValue("cursor").value_or("");
    std::string after;
    if (!cursor.empty()) {
      auto raw = Base64UrlDecode(cursor);
      auto obj = raw ? parseObject(*raw) : std::nullopt;
      if (!obj || memberText(*obj, "table") != name || memberText(*obj, "from") != std::to_string(*from) ||
          memberText(*obj, "to") != std::to_string(*to)) {
        return Response::Error(400, "INVALID_CURSOR", "分页游标无效");
      }
      after = memberText(*obj, "id");
    }

    std::string records = "[";
    int count = 0;
    std::string last_id;
    bool has_more = false;
    auto it = after.empty() ? t->rows.begin() : t->rows.upper_bound(after);
    for (; it != t->rows.end(); ++it) {
      if (it->second.sync_version <= *from || it->second.sync_version > *to) continue;
      if (count == *size) {
        has_more = true;
        break;
      }
      if (count > 0) records += ",";
      records += json::serialize(Upstream::State::exportRow(it->first, it->second));
      last_id = it->first;
      ++count;
    }
    records += "]";

    std::string next;
    if (has_more) {
      json::object c;
      c["table"] = name;
      c["from"] = *from;
      c["to"] = *to;
      c["version"] = *to;
      c["id"] = last_id;
      next = Base64UrlEncode(json::serialize(c));
      if (policy.cursor == CursorMode::kEmpty) next.clear();
      if (policy.cursor == CursorMode::kRepeat && !cursor.empty()) next = cursor;
    }
    std::string data = "{\"table\":" + quote(name) + ",\"from_version\":" + std::to_string(*from) +
                       ",\"to_version\":" + std::to_string(*to) + ",\"count\":" + std::to_string(count) +
                       ",\"has_more\":" + (has_more ? "true" : "false") + ",\"next_cursor\":" + quote(next) +
                       ",\"records\":" + records + "}";
    Response r = Response::Data(data);
    if (policy.oversize_above > 0 && *size > policy.oversize_above && r.body.size() < policy.oversize_bytes) {
      r.body.append(policy.oversize_bytes - r.body.size(), ' ');
    }
    return r;
  }

  Response file(const Request& req) {
    if (req.method != "GET") return methodNotAllowed();
    if (auto r = checkMachine(req)) return *r;
    Upstream::State::FileKey key{req.params.at("collection"), req.params.at("record"), req.params.at("name")};
    auto it = s_.files.find(key);
    if (it == s_.files.end()) return Response::Error(404, "FILE_NOT_FOUND", "文件不存在");
    ++s_.file_downloads[key];
    Response r;
    r.status = 200;
    r.headers.push_back({"Content-Type", "application/octet-stream"});
    r.body = it->second;
    return r;
  }

  Response status(const Request& req) {
    if (req.method != "POST") return methodNotAllowed();
    if (auto r = checkMachine(req)) return *r;
    s_.status_reports.push_back(req.body);
    if (s_.log_limit > 0 && s_.status_reports.size() > s_.log_limit) s_.status_reports.pop_front();
    return s_.status_reply;
  }

  Response login(const Request& req) {
    if (req.method != "POST") return methodNotAllowed();
    if (auto r = checkMachine(req)) return *r;
    auto body = parseObject(req.body);
    if (!body) return badRequest("请求体无效");
    std::string username = memberText(*body, "username");
    std::string password = memberText(*body, "password");
    std::string app = memberText(*body, "app_code");
    if (app.empty()) app = s_.identity.app_code;
    auto acc = s_.accounts.find(username);
    if (username.empty() || acc == s_.accounts.end() || acc->second.password != password) {
      return Response::Error(401, "INVALID_CREDENTIALS", "用户名或密码错误");
    }
    if (!s_.supportsApp(app)) return Response::Error(403, "APP_NOT_ALLOWED", "App不属于当前数据终端");
    std::string refusal = s_.userRefusal(acc->second.user_id);
    if (!refusal.empty()) return Response::Error(403, "USER_DISABLED", refusal);
    return Response::Data(s_.loginResult(acc->second.user_id, app));
  }

  // Sets a new password after checking the current one; clears the user's first-password flag.
  Response changePassword(const json::object& body) {
    std::string username = memberText(body, "username");
    std::string password = memberText(body, "password");
    std::string next = memberText(body, "new_password");
    auto acc = s_.accounts.find(username);
    if (username.empty() || acc == s_.accounts.end() || acc->second.password != password) {
      return Response::Error(401, "INVALID_CREDENTIALS", "用户名或密码错误");
    }
    if (next.size() < 8) return Response::Error(400, "WEAK_PASSWORD", "新密码至少8位");
    acc->second.password = next;
    TableData* users = s_.table("sys_auth_users");
    if (users != nullptr) {
      auto row = users->rows.find(acc->second.user_id);
      if (row != users->rows.end() && truthy(row->second.fields.if_contains("users_initial_password_required"))) {
        json::object rec = row->second.fields;
        rec["id"] = row->first;
        rec["users_initial_password_required"] = false;
        s_.writeRecords(*users, {rec});
        if (s_.publish_on_write) s_.publishChange({"sys_auth_users"});
      }
    }
    return Response::Data("{\"password_set\":true}");
  }

  Response initialPassword(const Request& req) {
    if (req.method != "POST") return methodNotAllowed();
    if (auto r = checkMachine(req)) return *r;
    auto body = parseObject(req.body);
    if (!body) return badRequest("请求体无效");
    return changePassword(*body);
  }

  Response refresh(const Request& req) {
    if (req.method != "POST") return methodNotAllowed();
    if (auto r = checkTerminalHeader(req)) return *r;
    auto token = bearer(req);
    const UserSession* sess = token ? s_.session(*token) : nullptr;
    if (sess == nullptr) return unauthorized("登录会话已失效");
    std::string source = req.HeaderValue("X-QEVA-Source").value_or("");
    if (!source.empty() && !IEquals(source, sess->app_code)) {
      return Response::Error(403, "APP_MISMATCH", "会话不属于该App");
    }
    std::string user = sess->user_id;
    std::string app = sess->app_code;
    std::string refusal = s_.userRefusal(user);
    if (!refusal.empty()) return Response::Error(403, "USER_DISABLED", refusal);
    // The upstream rotates the user's token on every refresh.
    s_.upstream_tokens[*token].active = false;
    return Response::Data(s_.loginResult(user, app));
  }

  Response spa(const Request& req) {
    if (req.method != "GET") return methodNotAllowed();
    if (auto r = checkMachine(req)) return *r;
    auto it = s_.spa_answers.find(req.params.at("hotel"));
    if (it == s_.spa_answers.end()) return Response::Error(403, "HOTEL_NOT_ALLOWED", "无权查询该酒店");
    return Response::Data(it->second);
  }

  Response identity(const Request& req) {
    if (req.method != "POST") return methodNotAllowed();
    if (auto r = checkMachine(req)) return *r;
    const std::string& op = req.params.at("operation");
    auto body = parseObject(req.body);
    if (!body) return badRequest("请求体无效");
    if (op == "authenticate") {
      std::string username = memberText(*body, "username");
      auto acc = s_.accounts.find(username);
      if (username.empty() || acc == s_.accounts.end() || acc->second.password != memberText(*body, "password")) {
        return Response::Error(401, "INVALID_CREDENTIALS", "用户名或密码错误");
      }
      std::string refusal = s_.userRefusal(acc->second.user_id);
      if (!refusal.empty()) return Response::Error(403, "USER_DISABLED", refusal);
      json::object o;
      o["user_id"] = acc->second.user_id;
      o["user"] = s_.userObject(acc->second.user_id);
      return Response::Data(json::serialize(o));
    }
    if (op == "password") return changePassword(*body);
    if (op == "introspect") {
      std::string token = memberText(*body, "token");
      json::object o;
      o["active"] = false;
      auto dot1 = token.find('.');
      auto dot2 = dot1 == std::string::npos ? std::string::npos : token.find('.', dot1 + 1);
      if (dot2 != std::string::npos) {
        auto sig = Base64UrlDecode(token.substr(dot2 + 1));
        auto claims = Base64UrlDecode(token.substr(dot1 + 1, dot2 - dot1 - 1));
        for (const auto& k : s_.keys) {
          if (sig && claims && VerifyEd25519(k.PublicKey(), token.substr(0, dot2), *sig)) {
            auto c = parseObject(*claims);
            if (c) {
              auto exp = c->if_contains("exp");
              o["active"] = exp != nullptr && exp->is_int64() && exp->get_int64() > s_.now();
              o["claims"] = std::move(*c);
            }
            break;
          }
        }
      }
      return Response::Data(json::serialize(o));
    }
    if (op == "apps") {
      json::array items;
      auto add = [&](const std::string& code) {
        json::object a;
        a["app_code"] = code;
        items.push_back(std::move(a));
      };
      add(s_.identity.app_code);
      for (const auto& c : s_.consumer_apps) {
        if (!IEquals(c.app_code, s_.identity.app_code)) add(c.app_code);
      }
      json::object o;
      o["user_id"] = memberText(*body, "user_id");
      o["items"] = std::move(items);
      return Response::Data(json::serialize(o));
    }
    if (op == "app-session") {
      std::string user = memberText(*body, "user_id");
      std::string app = memberText(*body, "app_code");
      if (user.empty() || s_.userRecord(user) == nullptr) return Response::Error(404, "USER_NOT_FOUND", "用户不存在");
      if (!s_.supportsApp(app)) return Response::Error(403, "APP_NOT_ALLOWED", "App不属于当前数据终端");
      std::string refusal = s_.userRefusal(user);
      if (!refusal.empty()) return Response::Error(403, "USER_DISABLED", refusal);
      return Response::Data(s_.loginResult(user, app));
    }
    if (op == "revoke") {
      std::string token = memberText(*body, "upstream_token");
      auto it = s_.upstream_tokens.find(token);
      if (it != s_.upstream_tokens.end()) it->second.active = false;
      return Response::Data("{\"revoked\":true}");
    }
    return Response::Error(404, "OPERATION_NOT_FOUND", "操作不存在");
  }

  Response fromSession(const Request& req) {
    if (req.method != "POST") return methodNotAllowed();
    const UserSession* sess = userSession(req);
    if (sess == nullptr) return unauthorized("登录会话已失效");
    auto body = parseObject(req.body);
    json::object o;
    o["user_id"] = sess->user_id;
    o["app_code"] = sess->app_code;
    o["user"] = s_.userObject(sess->user_id);
    o["remember_login"] = body ? truthy(body->if_contains("remember_login")) : false;
    return Response::Data(json::serialize(o));
  }

  Response mutation(const Request& req) {
    if (auto r = checkTerminalHeader(req)) return *r;
    const UserSession* sess = userSession(req);
    if (sess == nullptr) return unauthorized("登录会话已失效");
    const std::string& name = req.params.at("collection");
    TableData* t = s_.table(name);
    if (t == nullptr) return Response::Error(404, "COLLECTION_NOT_FOUND", "Collection不存在: " + name);
    auto idp = req.params.find("id");
    std::string id = idp == req.params.end() ? "" : idp->second;
    if (req.method == "DELETE") {
      if (id.empty()) return methodNotAllowed();
      if (t->rows.erase(id) == 0) return Response::Error(404, "RECORD_NOT_FOUND", "记录不存在");
      ++t->version;
      if (s_.publish_on_write) s_.publishChange({name});
      return Response::Empty(204);
    }
    auto body = parseObject(req.body);
    if (!body) return badRequest("请求体无效");
    json::object rec;
    if (req.method == "POST" && id.empty()) {
      rec = *body;
      if (memberText(rec, "id").empty()) rec["id"] = detail::NewRecordID();
      if (t->rows.count(memberText(rec, "id")) != 0) return Response::Error(409, "RECORD_EXISTS", "记录已存在");
    } else if ((req.method == "PATCH" || req.method == "PUT") && !id.empty()) {
      auto row = t->rows.find(id);
      if (row == t->rows.end()) return Response::Error(404, "RECORD_NOT_FOUND", "记录不存在");
      rec = req.method == "PATCH" ? row->second.fields : json::object();
      for (const auto& kv : *body) rec[kv.key()] = kv.value();
      rec["id"] = id;
    } else {
      return methodNotAllowed();
    }
    std::string rid = memberText(rec, "id");
    s_.writeRecords(*t, {rec});
    if (s_.publish_on_write) s_.publishChange({name});
    return Response::Data(json::serialize(Upstream::State::exportRow(rid, t->rows.at(rid))), req.method == "POST" ? 201 : 200);
  }

  Response spaceCommand(const Request& req) {
    if (req.method != "POST") return methodNotAllowed();
    if (auto r = checkTerminalHeader(req)) return *r;
    if (userSession(req) == nullptr) return unauthorized("登录会话已失效");
    static const std::set<std::string> commands = {"execute", "create-room", "create-child", "create-group",
                                                   "create-hotel"};
    const std::string& cmd = req.params.at("command");
    if (commands.count(cmd) == 0) return Response::Error(404, "COMMAND_NOT_FOUND", "空间命令不存在");
    std::string key = req.HeaderValue("Idempotency-Key").value_or("");
    if (key.empty()) return badRequest("缺少Idempotency-Key");
    auto done = s_.space_command_replies.find(key);
    if (done != s_.space_command_replies.end()) return Response::Data(done->second);
    json::object o;
    o["command"] = cmd;
    o["accepted"] = true;
    o["idempotency_key"] = key;
    o["request_id"] = req.HeaderValue("X-Request-ID").value_or("");
    std::string payload = json::serialize(o);
    s_.space_command_replies[key] = payload;
    return Response::Data(payload);
  }

  Response upgrade(const Request& req) {
    if (req.method != "POST") return methodNotAllowed();
    if (auto r = checkMachine(req)) return *r;
    const std::string& op = req.params.at("operation");
    if (op == "resolve") return Response::Data("{\"items\":[]}");
    if (op == "cleanup") return Response::Data("{\"cleaned\":true}");
    if (op == "file") {
      Response r;
      r.status = 200;
      r.body = "qeva-sim upgrade package";
      r.headers.push_back({"Content-Type", "application/octet-stream"});
      r.headers.push_back({"X-Content-SHA256", Sha256Hex(r.body)});
      return r;
    }
    return Response::Error(404, "OPERATION_NOT_FOUND", "操作不存在");
  }

  Response iotSnapshot(const Request& req) {
    if (req.method != "GET") return methodNotAllowed();
    if (auto r = checkMachine(req)) return *r;
    return Response::Data("{\"devices\":[],\"generated_at\":" + std::to_string(s_.now()) + "}");
  }

  Response iotRegister(const Request& req) {
    if (req.method != "POST") return methodNotAllowed();
    if (auto r = checkMachine(req)) return *r;
    auto body = parseObject(req.body);
    if (!body) return badRequest("请求体无效");
    json::object o;
    o["registered"] = true;
    o["device_id"] = memberText(*body, "device_id").empty() ? detail::NewRecordID() : memberText(*body, "device_id");
    return Response::Data(json::serialize(o));
  }

  Upstream::State& s_;
};

// ---------------------------------------------------------------------------------------------
// Upstream

Upstream::Upstream() : s_(std::make_unique<State>()) { s_->keys.push_back(SigningKey::Generate("sim-key-1")); }

Upstream::~Upstream() { Stop(); }

kiln::Error Upstream::Start(std::string host, std::uint16_t port) {
  {
    std::lock_guard lock(s_->mu);
    if (s_->running) return kiln::Error::New("simulated upstream already started");
    s_->running = true;
    s_->stopping = false;
    s_->host = host;
  }
  auto dispatcher = std::make_shared<Dispatcher>(*s_);
  kiln::Error err = s_->server.Start(host, port, [dispatcher](detail::WireRequest& w) { return dispatcher->Handle(w); });
  if (err) {
    std::lock_guard lock(s_->mu);
    s_->running = false;
  }
  return err;
}

void Upstream::Stop() {
  std::vector<std::shared_ptr<detail::EventStream>> streams;
  {
    std::lock_guard lock(s_->mu);
    if (!s_->running) return;
    s_->stopping = true;
    s_->cv.notify_all();
    streams = s_->streams;
  }
  for (auto& st : streams) {
    std::lock_guard lock(st->mu);
    st->drop = true;
    st->cv.notify_all();
  }
  s_->server.Stop();
  std::lock_guard lock(s_->mu);
  s_->streams.clear();
  s_->running = false;
}

std::string Upstream::BaseURL() const {
  std::lock_guard lock(s_->mu);
  return "http://" + s_->host + ":" + std::to_string(s_->server.Port());
}
std::uint16_t Upstream::Port() const { return s_->server.Port(); }

std::string Upstream::ClientID() const {
  std::lock_guard lock(s_->mu);
  return s_->client_id;
}

std::string Upstream::ClientSecret() const {
  std::lock_guard lock(s_->mu);
  return s_->client_secret;
}

void Upstream::SetClientCredentials(std::string client_id, std::string client_secret) {
  std::lock_guard lock(s_->mu);
  s_->client_id = std::move(client_id);
  s_->client_secret = std::move(client_secret);
}

void Upstream::SetTokenExpiresIn(std::int64_t seconds) {
  std::lock_guard lock(s_->mu);
  s_->token_expires_in = seconds;
}

void Upstream::RevokeMachineTokens() {
  std::lock_guard lock(s_->mu);
  s_->machine_tokens.clear();
}

void Upstream::SetRequireMachineToken(bool require) {
  std::lock_guard lock(s_->mu);
  s_->require_machine_token = require;
}

std::string Upstream::LastMachineToken() const {
  std::lock_guard lock(s_->mu);
  return s_->last_machine_token;
}

void Upstream::SetIdentity(const Identity& identity) {
  std::lock_guard lock(s_->mu);
  s_->identity = identity;
  ++s_->manifest_version;
}

Identity Upstream::GetIdentity() const {
  std::lock_guard lock(s_->mu);
  return s_->identity;
}

void Upstream::SetConsumerApps(std::vector<ConsumerApp> apps) {
  std::lock_guard lock(s_->mu);
  s_->consumer_apps = std::move(apps);
  ++s_->manifest_version;
}

std::vector<ConsumerApp> Upstream::ConsumerApps() const {
  std::lock_guard lock(s_->mu);
  return s_->consumer_apps;
}

void Upstream::SetStorageNamespacesJson(std::string json_list) {
  std::lock_guard lock(s_->mu);
  s_->storage_namespaces_json = std::move(json_list);
  ++s_->manifest_version;
}

std::string Upstream::StorageNamespacesJson() const {
  std::lock_guard lock(s_->mu);
  return s_->storage_namespaces_json;
}

void Upstream::SetPollMinutes(int minutes) {
  std::lock_guard lock(s_->mu);
  s_->poll_minutes = minutes;
}

std::int64_t Upstream::ManifestVersion() const {
  std::lock_guard lock(s_->mu);
  return s_->manifest_version;
}

void Upstream::SetManifestVersion(std::int64_t version) {
  std::lock_guard lock(s_->mu);
  s_->manifest_version = version;
}

std::int64_t Upstream::BumpManifestVersion() {
  std::lock_guard lock(s_->mu);
  return ++s_->manifest_version;
}

void Upstream::SetManifestOverride(std::optional<std::string> data_json) {
  std::lock_guard lock(s_->mu);
  s_->manifest_override = std::move(data_json);
}

std::string Upstream::ManifestJson() const {
  std::lock_guard lock(s_->mu);
  return s_->manifestJson();
}

void Upstream::SetSchemaContractVersion(std::string version) {
  std::lock_guard lock(s_->mu);
  s_->schema_contract = std::move(version);
}

std::string Upstream::SchemaJson() const {
  std::lock_guard lock(s_->mu);
  return s_->schemaJson();
}

void Upstream::AddTable(TableSpec spec) {
  if (spec.collection_id.empty()) spec.collection_id = "pbc_" + detail::NewRecordID();
  if (spec.collection_json.empty()) spec.collection_json = BaseCollectionJson(spec.name, spec.collection_id, {});
  if (spec.mutation_policy_json.empty()) spec.mutation_policy_json = defaultPolicyJson();
  std::lock_guard lock(s_->mu);
  auto it = s_->tables.find(spec.name);
  if (it == s_->tables.end()) {
    s_->table_order.push_back(spec.name);
    TableData t;
    t.spec = std::move(spec);
    std::string name = t.spec.name;
    s_->tables.emplace(name, std::move(t));
  } else {
    it->second.spec = std::move(spec);
  }
  ++s_->manifest_version;
}

void Upstream::RemoveTable(std::string_view table) {
  std::lock_guard lock(s_->mu);
  if (TableData* t = s_->table(table)) {
    t->spec.in_manifest = false;
    t->spec.in_schema = false;
    ++s_->manifest_version;
  }
}

void Upstream::SetTableInManifest(std::string_view table, bool in_manifest) {
  std::lock_guard lock(s_->mu);
  if (TableData* t = s_->table(table)) {
    t->spec.in_manifest = in_manifest;
    ++s_->manifest_version;
  }
}

std::vector<std::string> Upstream::Tables() const {
  std::lock_guard lock(s_->mu);
  return s_->table_order;
}

std::optional<TableSpec> Upstream::Table(std::string_view table) const {
  std::lock_guard lock(s_->mu);
  const TableData* t = s_->table(table);
  if (t == nullptr) return std::nullopt;
  return t->spec;
}

std::int64_t Upstream::PutRecords(std::string_view table, const std::vector<boost::json::object>& records) {
  std::lock_guard lock(s_->mu);
  TableData* t = s_->table(table);
  if (t == nullptr) return 0;
  return s_->writeRecords(*t, records);
}

std::int64_t Upstream::PutRecordsJson(std::string_view table, std::string_view json_list) {
  json::error_code ec;
  json::value v = json::parse(json_list, ec);
  if (ec || !v.is_array()) return 0;
  std::vector<json::object> records;
  for (auto& e : v.as_array()) {
    if (e.is_object()) records.push_back(e.as_object());
  }
  return PutRecords(table, records);
}

std::int64_t Upstream::PatchRecord(std::string_view table, std::string_view id, const boost::json::object& patch) {
  std::lock_guard lock(s_->mu);
  TableData* t = s_->table(table);
  if (t == nullptr) return 0;
  auto row = t->rows.find(std::string(id));
  if (row == t->rows.end()) return 0;
  json::object rec = row->second.fields;
  for (const auto& kv : patch) rec[kv.key()] = kv.value();
  rec["id"] = id;
  return s_->writeRecords(*t, {rec});
}

std::int64_t Upstream::ArchiveRecord(std::string_view table, std::string_view id) {
  std::string field;
  {
    std::lock_guard lock(s_->mu);
    const TableData* t = s_->table(table);
    if (t == nullptr) return 0;
    field = s_->statusFieldOf(*t);
  }
  json::object patch;
  patch[field] = "archived";
  return PatchRecord(table, id, patch);
}

std::int64_t Upstream::DeleteRecord(std::string_view table, std::string_view id) {
  std::lock_guard lock(s_->mu);
  TableData* t = s_->table(table);
  if (t == nullptr || t->rows.erase(std::string(id)) == 0) return 0;
  return ++t->version;
}

std::int64_t Upstream::BumpTable(std::string_view table) {
  std::lock_guard lock(s_->mu);
  TableData* t = s_->table(table);
  if (t == nullptr) return 0;
  return ++t->version;
}

void Upstream::SetTableVersion(std::string_view table, std::int64_t version) {
  std::lock_guard lock(s_->mu);
  TableData* t = s_->table(table);
  if (t == nullptr) return;
  t->version = version;
  for (auto& [id, row] : t->rows) row.sync_version = std::min(row.sync_version, version);
}

std::int64_t Upstream::TableVersion(std::string_view table) const {
  std::lock_guard lock(s_->mu);
  const TableData* t = s_->table(table);
  return t == nullptr ? 0 : t->version;
}

void Upstream::ImportRecords(std::string_view table, const std::vector<boost::json::object>& records) {
  std::lock_guard lock(s_->mu);
  TableData* t = s_->table(table);
  if (t == nullptr) return;
  for (const auto& r : records) {
    std::string id = memberText(r, "id");
    if (id.empty()) continue;
    Row row;
    row.sync_version = 1;
    if (auto v = r.if_contains("sync_version")) {
      if (v->is_int64() && v->get_int64() > 0) row.sync_version = v->get_int64();
    }
    for (const auto& kv : r) {
      if (kv.key() == "id" || kv.key() == "sync_version") continue;
      row.fields[kv.key()] = kv.value();
    }
    t->version = std::max(t->version, row.sync_version);
    t->rows[id] = std::move(row);
  }
}

std::optional<boost::json::object> Upstream::Record(std::string_view table, std::string_view id) const {
  std::lock_guard lock(s_->mu);
  const TableData* t = s_->table(table);
  if (t == nullptr) return std::nullopt;
  auto row = t->rows.find(std::string(id));
  if (row == t->rows.end()) return std::nullopt;
  return State::exportRow(row->first, row->second);
}

std::vector<boost::json::object> Upstream::Records(std::string_view table) const {
  std::lock_guard lock(s_->mu);
  std::vector<boost::json::object> out;
  if (const TableData* t = s_->table(table)) {
    for (const auto& [id, row] : t->rows) out.push_back(State::exportRow(id, row));
  }
  return out;
}

void Upstream::SetVersionsOverride(std::map<std::string, std::int64_t> versions) {
  std::lock_guard lock(s_->mu);
  s_->versions_override = std::move(versions);
}

void Upstream::SetVersionsManifestVersionOverride(std::optional<std::int64_t> version) {
  std::lock_guard lock(s_->mu);
  s_->versions_manifest_override = version;
}

void Upstream::SetPagePolicy(PagePolicy policy) {
  std::lock_guard lock(s_->mu);
  s_->page_policy = policy;
}

void Upstream::PutFile(std::string_view collection, std::string_view record_id, std::string_view name,
                       std::string bytes) {
  std::lock_guard lock(s_->mu);
  s_->files[State::FileKey(collection, record_id, name)] = std::move(bytes);
}

std::vector<Upstream::StoredFile> Upstream::Files() const {
  std::lock_guard lock(s_->mu);
  std::vector<StoredFile> out;
  for (const auto& [key, bytes] : s_->files) {
    out.push_back({std::get<0>(key), std::get<1>(key), std::get<2>(key), bytes});
  }
  return out;
}

std::size_t Upstream::FileDownloads(std::string_view collection, std::string_view record_id,
                                    std::string_view name) const {
  std::lock_guard lock(s_->mu);
  auto it = s_->file_downloads.find(State::FileKey(collection, record_id, name));
  return it == s_->file_downloads.end() ? 0 : it->second;
}

void Upstream::PublishEvent(const Event& event) {
  std::lock_guard lock(s_->mu);
  s_->broadcast("data: " + event.Json() + "\n\n");
}

void Upstream::PublishChange(const std::vector<std::string>& tables) {
  std::lock_guard lock(s_->mu);
  s_->publishChange(tables);
}

void Upstream::PushEventText(std::string text) {
  std::lock_guard lock(s_->mu);
  s_->broadcast(text);
}

void Upstream::SetEventGreeting(std::optional<std::string> text) {
  std::lock_guard lock(s_->mu);
  s_->greeting = std::move(text);
}

std::size_t Upstream::OpenEventStreams() const {
  std::lock_guard lock(s_->mu);
  std::size_t n = 0;
  for (const auto& st : s_->streams) {
    std::lock_guard slock(st->mu);
    if (!st->gone) ++n;
  }
  return n;
}

std::size_t Upstream::EventStreamsAccepted() const {
  std::lock_guard lock(s_->mu);
  return s_->streams_accepted;
}

bool Upstream::WaitForEventStreams(std::size_t accepted, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(s_->mu);
  return s_->cv.wait_for(lock, timeout, [&] { return s_->streams_accepted >= accepted; });
}

void Upstream::CloseEventStreams() {
  std::lock_guard lock(s_->mu);
  for (auto& st : s_->streams) {
    std::lock_guard slock(st->mu);
    st->close = true;
    st->cv.notify_all();
  }
  s_->streams.clear();
}

void Upstream::DropEventStreams() {
  std::lock_guard lock(s_->mu);
  for (auto& st : s_->streams) {
    std::lock_guard slock(st->mu);
    st->drop = true;
    st->cv.notify_all();
  }
  s_->streams.clear();
}

void Upstream::SetPublishOnWrite(bool publish) {
  std::lock_guard lock(s_->mu);
  s_->publish_on_write = publish;
}

SigningKey Upstream::CurrentKey() const {
  std::lock_guard lock(s_->mu);
  return s_->keys.back();
}

SigningKey Upstream::RotateSigningKey(bool keep_old) {
  std::lock_guard lock(s_->mu);
  std::string kid = "sim-key-" + std::to_string(s_->keys.size() + 1) + "-" + detail::NewRecordID().substr(0, 6);
  SigningKey next = SigningKey::Generate(kid);
  if (!keep_old) s_->keys.clear();
  s_->keys.push_back(std::move(next));
  return s_->keys.back();
}

void Upstream::SetSigningKey(SigningKey key) {
  std::lock_guard lock(s_->mu);
  s_->keys.clear();
  s_->keys.push_back(std::move(key));
}

void Upstream::SetJwksOverride(std::optional<std::string> body) {
  std::lock_guard lock(s_->mu);
  s_->jwks_override = std::move(body);
}

std::string Upstream::JwksJson() const {
  std::lock_guard lock(s_->mu);
  return s_->jwks_override.value_or(s_->jwksJson());
}

AccessClaims Upstream::ClaimsFor(std::string_view user_id, std::string_view app_code) const {
  std::lock_guard lock(s_->mu);
  return s_->claimsFor(user_id, app_code);
}

std::string Upstream::IssueAccessToken(const AccessClaims& claims, TokenDefect defect) const {
  std::lock_guard lock(s_->mu);
  return MakeAccessToken(claims, s_->keys.back(), defect);
}

void Upstream::SetAccessTokenTTL(std::int64_t seconds) {
  std::lock_guard lock(s_->mu);
  s_->access_ttl = seconds;
}

void Upstream::SetAuthzTables(std::optional<std::vector<std::string>> tables) {
  std::lock_guard lock(s_->mu);
  s_->authz_tables = std::move(tables);
}

void Upstream::SetClock(std::function<std::int64_t()> unix_seconds) {
  std::lock_guard lock(s_->mu);
  s_->clock = std::move(unix_seconds);
}

void Upstream::AddAccount(Account account) {
  std::lock_guard lock(s_->mu);
  std::string name = account.username;
  s_->accounts[name] = std::move(account);
}

std::vector<Account> Upstream::Accounts() const {
  std::lock_guard lock(s_->mu);
  std::vector<Account> out;
  for (const auto& [name, a] : s_->accounts) out.push_back(a);
  return out;
}

std::string Upstream::IssueUpstreamToken(std::string_view user_id, std::string_view app_code) {
  std::lock_guard lock(s_->mu);
  std::string token = randomToken("ut_");
  s_->upstream_tokens[token] = UserSession{std::string(user_id), std::string(app_code), true};
  return token;
}

void Upstream::RevokeUpstreamToken(std::string_view token) {
  std::lock_guard lock(s_->mu);
  auto it = s_->upstream_tokens.find(std::string(token));
  if (it != s_->upstream_tokens.end()) it->second.active = false;
}

void Upstream::SetSpaRechargeApps(std::string_view hotel_id, std::string data_json) {
  std::lock_guard lock(s_->mu);
  s_->spa_answers[std::string(hotel_id)] = std::move(data_json);
}

std::map<std::string, std::string> Upstream::SpaRechargeApps() const {
  std::lock_guard lock(s_->mu);
  return s_->spa_answers;
}

void Upstream::Handle(std::string method, std::string pattern, Handler handler) {
  Route r;
  r.method = std::move(method);
  r.pattern = detail::SplitRawPath(pattern);
  r.handler = std::move(handler);
  std::lock_guard lock(s_->mu);
  s_->routes.push_back(std::move(r));
}

int Upstream::AddFault(FaultRule rule) {
  std::lock_guard lock(s_->mu);
  int id = ++s_->next_fault;
  s_->faults.push_back({id, std::move(rule)});
  return id;
}

void Upstream::RemoveFault(int id) {
  std::lock_guard lock(s_->mu);
  auto& f = s_->faults;
  f.erase(std::remove_if(f.begin(), f.end(), [&](const RuleEntry& e) { return e.id == id; }), f.end());
}

void Upstream::ClearFaults() {
  std::lock_guard lock(s_->mu);
  s_->faults.clear();
}

void Upstream::Fail(Endpoint endpoint, int status, std::string body, int times) {
  FaultRule r;
  r.endpoint = endpoint;
  r.times = times;
  r.fault.status = status;
  r.fault.body = std::move(body);
  AddFault(std::move(r));
}

void Upstream::FailTable(std::string_view table, int status, std::string body, int times) {
  FaultRule r;
  r.endpoint = Endpoint::kPage;
  r.table = std::string(table);
  r.times = times;
  r.fault.status = status;
  r.fault.body = std::move(body);
  AddFault(std::move(r));
}

std::shared_ptr<Gate> Upstream::Hold(Endpoint endpoint, std::string_view table) {
  auto gate = std::make_shared<Gate>();
  FaultRule r;
  r.endpoint = endpoint;
  r.table = std::string(table);
  r.fault.gate = gate;
  AddFault(std::move(r));
  return gate;
}

std::vector<Request> Upstream::Requests() const {
  std::lock_guard lock(s_->mu);
  return std::vector<Request>(s_->log.begin(), s_->log.end());
}

std::vector<Request> Upstream::RequestsTo(Endpoint endpoint) const {
  std::lock_guard lock(s_->mu);
  std::vector<Request> out;
  for (const auto& r : s_->log) {
    if (r.endpoint == endpoint) out.push_back(r);
  }
  return out;
}

std::size_t Upstream::Count(Endpoint endpoint) const {
  std::lock_guard lock(s_->mu);
  return static_cast<std::size_t>(
      std::count_if(s_->log.begin(), s_->log.end(), [&](const Request& r) { return r.endpoint == endpoint; }));
}

void Upstream::ClearRequests() {
  std::lock_guard lock(s_->mu);
  s_->log.clear();
}

bool Upstream::WaitForCount(Endpoint endpoint, std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(s_->mu);
  return s_->cv.wait_for(lock, timeout, [&] {
    return static_cast<std::size_t>(std::count_if(s_->log.begin(), s_->log.end(), [&](const Request& r) {
             return r.endpoint == endpoint;
           })) >= n;
  });
}

std::vector<std::string> Upstream::StatusReports() const {
  std::lock_guard lock(s_->mu);
  return std::vector<std::string>(s_->status_reports.begin(), s_->status_reports.end());
}

void Upstream::SetLogLimit(std::size_t n) {
  std::lock_guard lock(s_->mu);
  s_->log_limit = n;
  while (n > 0 && s_->log.size() > n) s_->log.pop_front();
  while (n > 0 && s_->status_reports.size() > n) s_->status_reports.pop_front();
}

void Upstream::SetStatusReply(Response reply) {
  std::lock_guard lock(s_->mu);
  s_->status_reply = std::move(reply);
}

}  // namespace slot::sim
