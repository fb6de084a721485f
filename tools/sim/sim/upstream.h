#pragma once

// The simulated upstream QEVA platform: an in-process HTTP server on 127.0.0.1 that speaks the
// terminal protocol the slot relies on (client token, manifest, schema contract, signing keys,
// table versions, record pages, record files, change events, status report), the user calls the
// slot forwards (password login, refresh, first password, identity operations, record mutations,
// space commands, upgrade execution, device calls) and the access-token format the slot verifies.
//
// Tests script it: tables, records and versions; identity and consumer apps; events; faults per
// endpoint (status, delay, gate, oversized or cut replies); and they inspect what it received.
//
//   slot::sim::Upstream up;
//   ASSERT_FALSE(up.Start());
//   up.AddTable({.name = "qeva_space_rooms", .collection_id = "pbc_rooms0000001"});
//   up.PutRecordsJson("qeva_space_rooms", R"([{"id":"room00000000001","rooms_name":"101"}])");
//   client.Configure(up.BaseURL(), up.ClientID(), up.ClientSecret());
//   ...
//   EXPECT_EQ(up.RequestsTo(slot::sim::Endpoint::kPage).size(), 1u);
//
// Built-in answers (a route registered with Handle, or a fault, takes precedence):
// - client token: body {"client_id","client_secret"} equal to ClientID()/ClientSecret() gives
//   {"data":{"access_token":"mt_…","expires_in":SetTokenExpiresIn}}, else 401 "INVALID_CLIENT".
// - terminal calls want "Authorization: Bearer <issued machine token>" (401 "UNAUTHORIZED"
//   otherwise); refresh, record mutations and space commands want it in "X-QEVA-Terminal-Token"
//   beside the user's upstream token as bearer.
// - pages: records with from < sync_version <= to, by id, page_size of them; next_cursor is
//   unpadded Base64url of {"table","from","to","version","id"} (id of the page's last record).
//   A missing table is 404, bad numbers or a foreign cursor 400.
// - login: body {"username","password","app_code"} (app defaults to the manifest's app code);
//   401 "INVALID_CREDENTIALS", 403 "APP_NOT_ALLOWED" (app not served by the manifest) or
//   "USER_DISABLED" (users_status archived, locked or suspended); else a LoginResult whose access
//   token carries ClaimsFor(user, app) and whose upstream token is valid for refresh and writes.
//   Refresh rotates the upstream token (the old one answers 401 afterwards).
// - first password and identity "password": {"username","password","new_password"} (at least 8
//   characters); success clears users_initial_password_required (a new version of sys_auth_users).
// - identity: "authenticate" {"username","password"}; "introspect" {"token"}; "apps" {"user_id"};
//   "app-session" {"user_id","app_code"} gives a LoginResult; "revoke" {"upstream_token"};
//   "from-session" (user bearer) {"remember_login"}.
// - record mutations: POST creates (201), PATCH merges, PUT replaces (200), DELETE deletes (204);
//   each write is a new table version and, with SetPublishOnWrite (default), a change event. The
//   body is JSON, a URL-encoded form or a multipart form (a name sent twice gives a list; a file
//   part sets its field to the file's name and stores the bytes as the record's file).
// - space commands: the five commands, "Idempotency-Key" required; a repeated key gets the first
//   answer. Upgrade execution: "resolve", "file" (bytes with "X-Content-SHA256"), "cleanup" with
//   the machine token; "targets" with the user's upstream or access token as bearer.
// - status reports are stored (StatusReports) and answered 204.

#include <boost/json.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kiln/core/error.h"
#include "sim/token.h"

namespace slot::sim {

class Dispatcher;

// The calls the simulator knows. Requests are classified by method and path before anything
// else, so faults and the request log can name them.
enum class Endpoint {
  kClientToken,        // POST /api/qeva/v1/auth/client-token
  kManifest,           // GET  /api/qeva/v1/terminal/manifest
  kVersions,           // GET  /api/qeva/v1/terminal/versions
  kSchema,             // GET  /api/qeva/v1/terminal/schema
  kPage,               // GET  /api/qeva/v1/terminal/tables/{table}/records
  kFile,               // GET  /api/qeva/v1/terminal/files/{collection}/{record}/{name}
  kJwks,               // GET  /api/qeva/v1/terminal/auth/jwks
  kStatus,             // POST /api/qeva/v1/terminal/status
  kLogin,              // POST /api/qeva/v1/terminal/auth/password
  kInitialPassword,    // POST /api/qeva/v1/terminal/auth/password/initial
  kRefresh,            // POST /api/qeva/v1/terminal/auth/refresh
  kEvents,             // GET  /api/qeva/v1/terminal/events
  kSpaRechargeApps,    // GET  /api/qeva/v1/terminal/spa/hotels/{hotel}/recharge-apps
  kIdentity,           // POST /api/qeva/v1/terminal/identity/{operation}
  kIdentityFromSession,// POST /api/qeva/v1/terminal/identity/from-session (user bearer)
  kMutation,           // any  /api/qeva/v1/terminal/collections/{collection}/records[/{id}]
  kSpaceCommand,       // POST /api/qeva/v1/terminal/zanto/space-commands/{command}
  kUpgradeExecution,   // POST /api/qeva/v1/upgrade-execution/{operation}
  kIotAuthSnapshot,    // GET  /api/qeva/v1/iot/auth-snapshot
  kIotRegister,        // POST /api/qeva/v1/iot/register
  kOther,              // anything else (answered by a scripted route or 404)
};
std::string_view EndpointName(Endpoint e);

struct Header {
  std::string name;
  std::string value;
};

// One received request, as the log keeps it and as scripted routes see it.
struct Request {
  std::uint64_t seq = 0;  // 1 for the first request the instance received
  int connection = 0;     // TCP connection index, from 1
  Endpoint endpoint = Endpoint::kOther;
  std::string method;
  std::string target;     // raw request target, exactly as received
  std::string raw_path;   // target up to "?", undecoded
  std::string path;       // raw_path with each segment percent-decoded
  std::string raw_query;  // after "?", undecoded
  std::vector<std::pair<std::string, std::string>> query;  // form-decoded ("+" is a blank), in order
  std::vector<Header> headers;                             // as received, in order, empty values kept
  std::string body;
  std::map<std::string, std::string> params;  // decoded segments named by the matched route pattern

  // First value of a header (name without regard to case); absent when the header was not sent.
  std::optional<std::string> HeaderValue(std::string_view name) const;
  std::vector<std::string> HeaderValues(std::string_view name) const;
  std::optional<std::string> QueryValue(std::string_view name) const;
  std::vector<std::string> QueryKeys() const;
};

struct Response {
  int status = 200;
  std::vector<Header> headers;
  std::string body;

  static Response Json(int status, std::string body);
  // {"data": payload} with status 200 (or the given one).
  static Response Data(std::string_view payload_json, int status = 200);
  // {"error":{"code":..,"message":..}}
  static Response Error(int status, std::string_view code, std::string_view message);
  static Response Empty(int status);
};

using Handler = std::function<Response(const Request&)>;

// A gate holds requests until the test releases it; tests wait for arrivals instead of sleeping.
class Gate {
 public:
  Gate();
  // Lets every held request, and every later one, through.
  void Release();
  std::size_t Arrived() const;
  // True once at least `n` requests have reached the gate.
  bool WaitArrived(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  friend class Upstream;
  friend class Dispatcher;
  struct State;
  std::shared_ptr<State> s_;
};

// What to do with a request that a fault rule matches. Delay and gate run first; then, when
// `status` is set, that reply is sent instead of the normal one; otherwise the normal reply is
// sent, padded or cut as asked.
struct Fault {
  int status = 0;
  std::string body;
  std::vector<Header> headers;  // e.g. {"Location", other.BaseURL() + path} with status 302
  std::chrono::milliseconds delay{0};
  std::shared_ptr<Gate> gate;
  std::size_t pad_to = 0;                  // pad the reply body with blanks to this many bytes
  std::optional<std::size_t> drop_after;   // send the head and this many body bytes, then cut
  bool drop = false;                       // cut the connection without answering
};

// Rules are tried in the order they were added; the first one that matches and has uses left
// applies, and only that one.
struct FaultRule {
  std::optional<Endpoint> endpoint;  // any endpoint when absent
  std::string method;                // any when empty
  std::string path_prefix;           // decoded path must begin with it; any when empty
  std::string table;                 // page and file requests of this table only
  int times = -1;                    // how many requests it applies to; -1 for all
  Fault fault;
};

// Page-call behaviour. The real upstream refuses page sizes it cannot serve with 400 and a body
// naming "page_size", and large pages can exceed the slot's response limit.
enum class CursorMode {
  kNormal,
  kEmpty,   // has_more true with an empty next_cursor
  kRepeat,  // next_cursor equal to the cursor the request sent (when it sent one)
};
struct PagePolicy {
  int refuse_above = 0;            // page_size above this: 400 {"error":{"code":"PAGE_SIZE_TOO_LARGE",..}}
  int oversize_above = 0;          // page_size above this: the normal page padded to oversize_bytes
  std::size_t oversize_bytes = 0;
  CursorMode cursor = CursorMode::kNormal;
};

// The identity part of the manifest.
struct Identity {
  std::string protocol_version = "terminal.v2";
  std::string token_issuer = "https://qeva-sim.invalid/issuer";
  std::string source_instance_id = "sim-source-0001";
  std::int64_t source_generation = 1;
  std::string terminal_id = "term00000000001";
  std::string terminal_code = "SIM-TERMINAL-01";
  std::string app_code = "qeva_terminal";
};

struct ConsumerApp {
  std::string storage_namespace;
  std::string app_id;
  std::string app_code;
  std::string app_name;
  std::string local_prefix;
  bool primary = false;
};

// One table of the simulated platform. Empty texts get defaults at AddTable: the collection
// definition a minimal base collection with the table's fields, the policy a fixed one.
struct TableSpec {
  std::string name;
  std::string collection_id;
  int sort = 0;
  std::int64_t schema_version = 1;
  std::string collection_json;       // `kiln_collection`, served byte for byte
  std::string mutation_policy_json;  // `mutation_policy`, served byte for byte
  std::vector<std::string> relation_dependencies;
  std::string status_field;  // field set to "archived" by ArchiveRecord; default: first "*_status" field
  bool in_manifest = true;
  bool in_schema = true;
  std::string schema_contract_version;  // per-collection contract; the response's when empty
  // Digests announced in manifest and schema; the true SHA-256 of the texts when empty.
  std::string schema_sha256_override;
  std::string policy_sha256_override;
};

// A user who can log in with a password. The user record itself lives in `sys_auth_users`.
struct Account {
  std::string username;
  std::string password;
  std::string user_id;
};

struct Event {
  std::string event_id;
  std::int64_t manifest_version = 0;
  std::map<std::string, std::int64_t> changed_tables;
  std::string Json() const;
};

class Upstream {
 public:
  Upstream();
  ~Upstream();
  Upstream(const Upstream&) = delete;
  Upstream& operator=(const Upstream&) = delete;

  // Listens on host:port (port 0 picks a free one) and serves until Stop.
  // Start again after Stop (same port) to simulate an upstream that went away and came back.
  kiln::Error Start(std::string host = "127.0.0.1", std::uint16_t port = 0);
  // Releases held requests, ends event streams, closes connections and joins all threads.
  void Stop();
  std::string BaseURL() const;  // "http://<host>:<port>", no trailing "/"
  std::uint16_t Port() const;

  // ---- Terminal credentials and the machine token ----
  std::string ClientID() const;
  std::string ClientSecret() const;
  void SetClientCredentials(std::string client_id, std::string client_secret);
  void SetTokenExpiresIn(std::int64_t seconds);
  // Machine tokens issued so far stop being accepted (terminal calls answer 401).
  void RevokeMachineTokens();
  // Whether terminal calls require a valid machine token (default true).
  void SetRequireMachineToken(bool require);
  std::string LastMachineToken() const;

  // ---- Manifest ----
  void SetIdentity(const Identity& identity);  // bumps the manifest version
  Identity GetIdentity() const;
  void SetConsumerApps(std::vector<ConsumerApp> apps);  // bumps the manifest version
  std::vector<ConsumerApp> ConsumerApps() const;
  // Raw JSON list for `storage_namespaces` (omitted when empty); bumps the manifest version.
  void SetStorageNamespacesJson(std::string json_list);
  std::string StorageNamespacesJson() const;
  void SetPollMinutes(int minutes);
  std::int64_t ManifestVersion() const;
  void SetManifestVersion(std::int64_t version);
  std::int64_t BumpManifestVersion();
  // Serves exactly this text as the manifest's `data` (nullopt: back to the built manifest).
  void SetManifestOverride(std::optional<std::string> data_json);
  // The manifest's `data` as it would be served now.
  std::string ManifestJson() const;

  // ---- Schema contract ----
  void SetSchemaContractVersion(std::string version);  // default "terminal.schema.v1"
  std::string SchemaJson() const;                      // the schema's `data` as served now

  // ---- Tables and records ----
  // Adds or replaces a table (records of a replaced table are kept); bumps the manifest version.
  void AddTable(TableSpec spec);
  // Removes the table from manifest and schema; its records stay for a later AddTable.
  void RemoveTable(std::string_view table);
  // Only the manifest: the schema contract keeps the table, so the two disagree (for the slot's
  // count check). RemoveTable is the upstream dropping a table.
  void SetTableInManifest(std::string_view table, bool in_manifest);
  std::vector<std::string> Tables() const;
  std::optional<TableSpec> Table(std::string_view table) const;

  // Record writes bump the table's version by one and stamp every written record with it; the
  // new version is returned (0 for an unknown table). Records are objects with an "id".
  std::int64_t PutRecords(std::string_view table, const std::vector<boost::json::object>& records);
  std::int64_t PutRecordsJson(std::string_view table, std::string_view json_list);
  // Merges `patch` into an existing record (0 when table or record is unknown).
  std::int64_t PatchRecord(std::string_view table, std::string_view id, const boost::json::object& patch);
  // Sets the table's status field to "archived".
  std::int64_t ArchiveRecord(std::string_view table, std::string_view id);
  // Deletes the record upstream. Pages carry no deletions, so a mirror keeps it until it resyncs.
  std::int64_t DeleteRecord(std::string_view table, std::string_view id);
  // Raises the version without changing a record.
  std::int64_t BumpTable(std::string_view table);
  // Sets the version outright. A lower version stands for a restored upstream: records stamped
  // above it are restamped with it, so a full range still finds them.
  void SetTableVersion(std::string_view table, std::int64_t version);
  std::int64_t TableVersion(std::string_view table) const;
  // Loads records as a data set holds them: each keeps its own `sync_version` (1 when absent)
  // and the table's version rises to the highest of them.
  void ImportRecords(std::string_view table, const std::vector<boost::json::object>& records);
  std::optional<boost::json::object> Record(std::string_view table, std::string_view id) const;
  std::vector<boost::json::object> Records(std::string_view table) const;  // by id, with sync_version
  // Versions reply entries that differ from the tables' own versions (for mismatch tests).
  void SetVersionsOverride(std::map<std::string, std::int64_t> versions);
  void SetVersionsManifestVersionOverride(std::optional<std::int64_t> version);

  void SetPagePolicy(PagePolicy policy);

  // Record files: GET .../files/{collection}/{record}/{name}.
  void PutFile(std::string_view collection, std::string_view record_id, std::string_view name, std::string bytes);
  std::size_t FileDownloads(std::string_view collection, std::string_view record_id, std::string_view name) const;
  struct StoredFile {
    std::string collection;
    std::string record_id;
    std::string name;
    std::string bytes;
  };
  std::vector<StoredFile> Files() const;

  // ---- Change events ----
  // Sends one event line to every open stream.
  void PublishEvent(const Event& event);
  // Sends an event for these tables with their current versions and the current manifest version.
  void PublishChange(const std::vector<std::string>& tables);
  // Sends exact text (lines with their own line ends) to every open stream.
  void PushEventText(std::string text);
  // Greeting text sent on every new stream; by default the "connected-<n>" event with the current
  // manifest version. Set an empty text for no greeting.
  void SetEventGreeting(std::optional<std::string> text);
  std::size_t OpenEventStreams() const;
  std::size_t EventStreamsAccepted() const;  // streams answered with 200 so far
  bool WaitForEventStreams(std::size_t accepted, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Ends every open stream cleanly (final chunk) or cuts it.
  void CloseEventStreams();
  void DropEventStreams();
  // Publish a change event whenever a user write through the simulator changes a table (default true).
  void SetPublishOnWrite(bool publish);

  // ---- Signing keys and access tokens ----
  SigningKey CurrentKey() const;
  // A new current key; the old one stays in the key set when `keep_old`.
  SigningKey RotateSigningKey(bool keep_old);
  // Replaces the whole key set with this one key (a standalone upstream keeps its key across runs).
  void SetSigningKey(SigningKey key);
  // Serves exactly this body as the key set (e.g. "", "null", "{}"); nullopt: the real set.
  void SetJwksOverride(std::optional<std::string> body);
  std::string JwksJson() const;
  // Claims the simulator would issue for a login: issuer and terminal from the manifest, epoch
  // from the user's record, authorization versions of the login-authorization tables, now and
  // now + access TTL.
  AccessClaims ClaimsFor(std::string_view user_id, std::string_view app_code) const;
  std::string IssueAccessToken(const AccessClaims& claims, TokenDefect defect = TokenDefect::kNone) const;
  void SetAccessTokenTTL(std::int64_t seconds);
  // Tables whose current versions go into `authz_versions` (default: the seven login tables that
  // the simulator holds). An empty list issues tokens without authorization versions.
  void SetAuthzTables(std::optional<std::vector<std::string>> tables);
  // Unix seconds used for tokens and timestamps; the system clock when unset.
  void SetClock(std::function<std::int64_t()> unix_seconds);

  // ---- Users ----
  void AddAccount(Account account);
  std::vector<Account> Accounts() const;
  // An upstream token for the user as a login would hand it out (for forwarded-write tests).
  std::string IssueUpstreamToken(std::string_view user_id, std::string_view app_code);
  void RevokeUpstreamToken(std::string_view token);

  // ---- Spa ----
  // The answer's `data` for one hotel; hotels without an answer get 403.
  void SetSpaRechargeApps(std::string_view hotel_id, std::string data_json);
  std::map<std::string, std::string> SpaRechargeApps() const;

  // ---- Scripting and faults ----
  // A route that takes precedence over the built-in ones. Pattern segments "{name}" match one
  // segment, a last "{name...}" the rest; the method "*" matches any.
  void Handle(std::string method, std::string pattern, Handler handler);
  int AddFault(FaultRule rule);  // returns an id for RemoveFault
  void RemoveFault(int id);
  void ClearFaults();
  // Shorthands: answer `status` with `body` for the next `times` requests (-1: all).
  void Fail(Endpoint endpoint, int status, std::string body = "", int times = -1);
  void FailTable(std::string_view table, int status, std::string body = "", int times = -1);
  // Holds matching requests until the gate is released.
  std::shared_ptr<Gate> Hold(Endpoint endpoint, std::string_view table = "");

  // ---- Inspection ----
  std::vector<Request> Requests() const;
  std::vector<Request> RequestsTo(Endpoint endpoint) const;
  std::size_t Count(Endpoint endpoint) const;
  void ClearRequests();
  // Waits until at least `n` requests reached the endpoint since the last ClearRequests.
  bool WaitForCount(Endpoint endpoint, std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Bodies of the status reports received, in order.
  std::vector<std::string> StatusReports() const;
  // Reply of the status call (default 204 without body).
  void SetStatusReply(Response reply);
  // Keeps only the latest `n` requests and status reports (0, the default: all). A long-running
  // standalone upstream sets it so its memory stays bounded.
  void SetLogLimit(std::size_t n);

  struct State;

 private:
  std::unique_ptr<State> s_;
};

// The framework's collection definition for a simple base collection: the system id field, the
// given fields (name and type pairs, types such as "text", "number", "bool", "json", "file",
// "date", or "relation:<target collection id>" for a single relation) and, unless listed, a
// number field `<last word of the name>_sync_ver` that holds the records' versions.
std::string BaseCollectionJson(std::string_view name, std::string_view collection_id,
                               const std::vector<std::pair<std::string, std::string>>& fields);

}  // namespace slot::sim
