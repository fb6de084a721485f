/*
 * Control surface of an HTTP upstream that runs inside the test process: it sets up tables,
 * records, files, signing keys, accounts, event streams and faults, and reads back what was
 * requested. Settings and data sit in one State guarded by its mu, and Start gives the server a
 * dispatcher built over that same State, so a change made here reaches the data that requests are
 * served from. A table has to be added before records can be written to it. Stop, which the
 * destructor also calls, ends the event streams before the server. The top part holds the request,
 * response, gate and event values used along the way.
 */
#include "sim/upstream.h"

#include <algorithm>
#include <boost/json.hpp>
#include <mutex>

#include "sim/state.h"

namespace slot::sim {

// ---------------------------------------------------------------------------------------------
// Request, Response, Gate, Event

std::string_view EndpointName(Endpoint e) {
  // The switch has no default, so a compiler that checks enum switches can point out an enumerator
  // added without a name.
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

// Returns the first match, so a repeated header needs HeaderValues. An absent header gives
// nullopt, which differs from a header that is present with an empty value.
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

// Keys must match exactly here, whereas header names are compared through IEquals.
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

// The body is sent as given and is not parsed, so the caller must pass valid JSON text.
Response Response::Json(int status, std::string body) {
  Response r;
  r.status = status;
  r.headers.push_back({"Content-Type", "application/json"});
  r.body = std::move(body);
  return r;
}

Response Response::Data(std::string_view payload_json, int status) { return Json(status, envelope(payload_json)); }

// The surrounding text puts no quotes around the two values, so quote has to supply them along
// with the escaping. Error(404, "gone", "no row") gives {"error":{"code":"gone","message":"no
// row"}}.
Response Response::Error(int status, std::string_view code, std::string_view message) {
  return Json(status, "{\"error\":{\"code\":" + quote(code) + ",\"message\":" + quote(message) + "}}");
}

// Sets neither a body nor a Content-Type header.
Response Response::Empty(int status) {
  Response r;
  r.status = status;
  return r;
}


Gate::Gate() : s_(std::make_shared<State>()) {}

// The flag is set under the mutex so that a waiter cannot test it, miss the notification and then
// sleep. Nothing here sets it back, so a gate opens once; use a new Gate to hold again.
void Gate::Release() {
  std::lock_guard lock(s_->mu);
  s_->released = true;
  s_->cv.notify_all();
}

std::size_t Gate::Arrived() const {
  std::lock_guard lock(s_->mu);
  return s_->arrived;
}

// Returns true at once if n requests have already arrived, and false if the timeout passes first.
// The predicate is tested again after each wakeup, so spurious ones do no harm.
bool Gate::WaitArrived(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(s_->mu);
  return s_->cv.wait_for(lock, timeout, [&] { return s_->arrived >= n; });
}

// The serialized text has no raw line breaks, which lets PublishEvent send it as a single data
// line.
std::string Event::Json() const {
  json::object o;
  o["event_id"] = event_id;
  o["manifest_version"] = manifest_version;
  json::object changed;
  for (const auto& [t, v] : changed_tables) changed[t] = v;
  o["changed_tables"] = std::move(changed);
  return json::serialize(o);
}

// Field order in the result is the id field, then the given fields in their order, then a
// generated version field if none was given. An empty field list therefore still yields two
// fields, which is what AddTable relies on for a table without its own definition.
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
    // The length limits, the pattern and the autogenerate pattern state one rule together, 15
    // characters from a-z and 0-9, so change them together.
    id["min"] = 15;
    id["max"] = 15;
    id["pattern"] = "^[a-z0-9]+$";
    id["primaryKey"] = true;
    id["autogeneratePattern"] = "[a-z0-9]{15}";
    list.push_back(std::move(id));
  }
  bool has_version = false;
  // Each spec is a type name or "relation:<collection id>"; "relation:pbc_abc" becomes type
  // "relation" with target "pbc_abc". The field id is the first four letters of the type plus ten
  // hex digits of a hash over "collection/field", so a number field gets "numb" and ten digits.
  // Renaming the collection or the field, or changing the type to one with other first letters,
  // changes the id.
  auto add = [&](const std::string& field, const std::string& spec) {
    std::string type = spec;
    std::string target;
    if (spec.rfind("relation:", 0) == 0) {
      type = "relation";
      // 9 is the length of "relation:".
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
    // "_sync_ver" has 9 characters. Requiring more than 9 keeps the subtraction from wrapping on
    // short names and means that a bare "_sync_ver" without a stem does not count as a version
    // field.
    if (field.size() > 9 && field.compare(field.size() - 9, 9, "_sync_ver") == 0) has_version = true;
    add(field, type);
  }
  if (!has_version) {
    std::string base(name);
    // The stem is the part after the last underscore: "hotel_rooms" gives "rooms_sync_ver", and
    // "rooms" without an underscore gives the same.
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
// Upstream

Upstream::Upstream() : s_(std::make_unique<State>()) { s_->keys.push_back(SigningKey::Generate("sim-key-1")); }

// The dispatcher was built over *s_, so the server has to stop before s_ is destroyed. Stop
// returns at once if the server is not running, which makes an earlier explicit Stop harmless.
Upstream::~Upstream() { Stop(); }

kiln::Error Upstream::Start(std::string host, std::uint16_t port) {
  {
    std::lock_guard lock(s_->mu);
    if (s_->running) return kiln::Error::New("simulated upstream already started");
    // Claimed under the lock before the server starts, so a second concurrent Start gets the error
    // instead of starting the server twice.
    s_->running = true;
    s_->stopping = false;
    s_->host = host;
  }
  // Runs without mu, so requests that arrive straight away can take it.
  kiln::Error err = s_->server.Start(host, port, MakeDispatcher(*s_));
  if (err) {
    std::lock_guard lock(s_->mu);
    // Undo the claim so that Start can be tried again, for example on another port.
    s_->running = false;
  }
  return err;
}

// The order matters: mark the state as stopping and wake its waiters, tell each event stream to
// drop, and only then stop the server, so that long-lived streams do not hold it up. The running
// flag stays set until the end, so a Start in the meantime is refused.
void Upstream::Stop() {
  std::vector<std::shared_ptr<detail::EventStream>> streams;
  {
    std::lock_guard lock(s_->mu);
    if (!s_->running) return;
    s_->stopping = true;
    s_->cv.notify_all();
    // Copying the shared pointers keeps the streams alive and lets them be signalled after mu is
    // released.
    streams = s_->streams;
  }
  for (auto& st : streams) {
    std::lock_guard lock(st->mu);
    st->drop = true;
    st->cv.notify_all();
  }
  // mu must not be held here, because a request still in progress may need it to finish.
  s_->server.Stop();
  std::lock_guard lock(s_->mu);
  s_->streams.clear();
  s_->running = false;
}

std::string Upstream::BaseURL() const {
  std::lock_guard lock(s_->mu);
  // The port is asked of the server, not remembered from Start, so it is the server's own answer
  // that ends up in the URL.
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

// Only the set of accepted tokens is emptied; LastMachineToken still returns the last one, which
// lets a test present a revoked token.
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
  // Identity, consumer apps, storage namespaces and table changes raise the manifest version along
  // with the data, under one lock, so no reader sees new content under the old number.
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
  // Unlike the setters above, this leaves the manifest version alone; call BumpManifestVersion if
  // the change should show as a new version.
  s_->poll_minutes = minutes;
}

std::int64_t Upstream::ManifestVersion() const {
  std::lock_guard lock(s_->mu);
  return s_->manifest_version;
}

// Accepts a lower number too, so a version can be made to go backwards. Later changes count on
// from it: after setting 40, the next bump gives 41.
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
  // Does not raise the manifest version.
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

// Adds a table or replaces the spec of an existing one. On replacement the rows, the table version
// and the place in Tables() are kept.
void Upstream::AddTable(TableSpec spec) {
  // The id has to be settled first, because the default collection JSON on the next line embeds
  // it.
  if (spec.collection_id.empty()) spec.collection_id = "pbc_" + detail::NewRecordID();
  if (spec.collection_json.empty()) spec.collection_json = BaseCollectionJson(spec.name, spec.collection_id, {});
  if (spec.mutation_policy_json.empty()) spec.mutation_policy_json = defaultPolicyJson();
  std::lock_guard lock(s_->mu);
  auto it = s_->tables.find(spec.name);
  if (it == s_->tables.end()) {
    s_->table_order.push_back(spec.name);
    TableData t;
    t.spec = std::move(spec);
    // The key is copied out so that it does not refer into t while t is being moved.
    std::string name = t.spec.name;
    s_->tables.emplace(name, std::move(t));
  } else {
    it->second.spec = std::move(spec);
  }
  ++s_->manifest_version;
}

// Hides the table instead of erasing it: the rows and the entry in Tables() stay.
// SetTableInManifest restores only the manifest flag; AddTable with a fresh spec sets both flags
// again.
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
    // Raised even if the flag already had this value.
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

// Text that does not parse, or is not a list, returns 0 and writes nothing. Elements that are not
// objects are skipped and the rest are still written. Locking is left to PutRecords.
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

// Merges at the top level only: {"a":1,"b":2} patched with {"b":3,"c":4} gives a 1, b 3, c 4. A
// nested object is replaced whole, and a null value is stored as null, not taken as a removal. An
// unknown table or record returns 0.
std::int64_t Upstream::PatchRecord(std::string_view table, std::string_view id, const boost::json::object& patch) {
  std::lock_guard lock(s_->mu);
  TableData* t = s_->table(table);
  if (t == nullptr) return 0;
  auto row = t->rows.find(std::string(id));
  if (row == t->rows.end()) return 0;
  json::object rec = row->second.fields;
  for (const auto& kv : patch) rec[kv.key()] = kv.value();
  // Set after the merge so that an "id" inside the patch cannot send the write to another record.
  rec["id"] = id;
  return s_->writeRecords(*t, {rec});
}

// The name of the status field depends on the table, so it is looked up first. That lock ends
// before PatchRecord takes it again, and PatchRecord checks table and record anew in case either
// changed in between.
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
  // No marker of the deleted row is kept; the raised table version is the sign of the change. The
  // remaining rows keep their sync_version, so the table version can be higher than that of every
  // row. Deleting an unknown id returns 0 and raises nothing.
  return ++t->version;
}

std::int64_t Upstream::BumpTable(std::string_view table) {
  std::lock_guard lock(s_->mu);
  TableData* t = s_->table(table);
  if (t == nullptr) return 0;
  // Raises the version without touching a row, so the table looks changed while its content is the
  // same.
  return ++t->version;
}

void Upstream::SetTableVersion(std::string_view table, std::int64_t version) {
  std::lock_guard lock(s_->mu);
  TableData* t = s_->table(table);
  if (t == nullptr) return;
  t->version = version;
  // Keeps the rule that no row is newer than its table. Lowering a table from 10 to 6 turns row
  // versions 4 and 9 into 4 and 6; raising it leaves the rows as they are.
  for (auto& [id, row] : t->rows) row.sync_version = std::min(row.sync_version, version);
}

std::int64_t Upstream::TableVersion(std::string_view table) const {
  std::lock_guard lock(s_->mu);
  const TableData* t = s_->table(table);
  return t == nullptr ? 0 : t->version;
}

// Loads records with the versions they carry, where PutRecords goes through writeRecords. Records
// without an id are skipped. A later record with the same id replaces the whole earlier row, with
// no merging of fields.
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
      // A version that is zero, negative or not held as a signed integer, such as 3.0, falls back
      // to 1.
      if (v->is_int64() && v->get_int64() > 0) row.sync_version = v->get_int64();
    }
    for (const auto& kv : r) {
      // These two live outside the fields, as the map key and as Row::sync_version, and exportRow
      // is given them separately.
      if (kv.key() == "id" || kv.key() == "sync_version") continue;
      row.fields[kv.key()] = kv.value();
    }
    // The table version only rises: at 5, importing rows with versions 3 and 8 leaves it at 8.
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

// An unknown table gives an empty list, the same as a table without rows.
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
  // Replaces the bytes of an existing file. Neither the collection nor the record has to exist,
  // and no version or download count changes.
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
  // A file that was never stored and one that was never downloaded both give 0.
  return it == s_->file_downloads.end() ? 0 : it->second;
}

void Upstream::PublishEvent(const Event& event) {
  std::lock_guard lock(s_->mu);
  // The blank line ends the event in the event-stream format; without it a client would keep
  // waiting for more lines.
  s_->broadcast("data: " + event.Json() + "\n\n");
}

void Upstream::PublishChange(const std::vector<std::string>& tables) {
  std::lock_guard lock(s_->mu);
  s_->publishChange(tables);
}

// Sends the text with no framing added, so the caller supplies "data: " and the closing blank
// line, or leaves them out to send a broken event.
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
    // Lock order is the state's mu first, then the stream's. Code that takes mu while holding a
    // stream's lock could deadlock with this.
    std::lock_guard slock(st->mu);
    if (!st->gone) ++n;
  }
  return n;
}

std::size_t Upstream::EventStreamsAccepted() const {
  std::lock_guard lock(s_->mu);
  return s_->streams_accepted;
}

// The count is a running total that closing or dropping streams does not lower. To wait for a
// reconnect, read EventStreamsAccepted first and wait for one more, for example 2 after 1.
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
  // The streams leave the list as soon as they are flagged, so OpenEventStreams gives 0 and
  // broadcasts no longer see them, even if their connections are still winding down.
  s_->streams.clear();
}

void Upstream::DropEventStreams() {
  std::lock_guard lock(s_->mu);
  for (auto& st : s_->streams) {
    std::lock_guard slock(st->mu);
    // Sets drop where CloseEventStreams sets close, the same flag Stop uses; the steps are
    // otherwise identical.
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
  // The last key is the one that signs. The list must never be empty here: the constructor adds
  // the first key, and each method that clears the list adds a key under the same lock.
  return s_->keys.back();
}

SigningKey Upstream::RotateSigningKey(bool keep_old) {
  std::lock_guard lock(s_->mu);
  // With one key held, the new id is "sim-key-2-" plus six characters. If old keys are dropped at
  // each rotation the count stays at 1 and the number repeats, so the suffix is what tells the ids
  // apart. The count is read before the clear below.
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
  // An override is returned word for word, so it can also be text that is no valid key set.
  return s_->jwks_override.value_or(s_->jwksJson());
}

AccessClaims Upstream::ClaimsFor(std::string_view user_id, std::string_view app_code) const {
  std::lock_guard lock(s_->mu);
  return s_->claimsFor(user_id, app_code);
}

std::string Upstream::IssueAccessToken(const AccessClaims& claims, TokenDefect defect) const {
  std::lock_guard lock(s_->mu);
  // The claims are signed as given, with no check against the accounts or the clock, so expired or
  // foreign claims can be issued on purpose.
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
  // Copied first because an assignment evaluates its right side before its left, and the move
  // could leave username empty before it is used as the key. An account with the same username is
  // replaced.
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
  // Neither the user nor the app is checked against the accounts. Earlier tokens of the same user
  // stay active.
  s_->upstream_tokens[token] = UserSession{std::string(user_id), std::string(app_code), true};
  return token;
}

void Upstream::RevokeUpstreamToken(std::string_view token) {
  std::lock_guard lock(s_->mu);
  auto it = s_->upstream_tokens.find(std::string(token));
  // The entry is kept and marked inactive, so a revoked token can still be told from one that was
  // never issued. Unknown tokens are ignored.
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
  // Routes are appended, so registering the same method and pattern again adds a second entry and
  // does not replace the first.
  s_->routes.push_back(std::move(r));
}

int Upstream::AddFault(FaultRule rule) {
  std::lock_guard lock(s_->mu);
  // ClearFaults does not reset the counter, so an id kept from an earlier rule cannot remove a
  // later one.
  int id = ++s_->next_fault;
  s_->faults.push_back({id, std::move(rule)});
  return id;
}

void Upstream::RemoveFault(int id) {
  std::lock_guard lock(s_->mu);
  auto& f = s_->faults;
  // An unknown id removes nothing, and the remaining rules keep their order.
  f.erase(std::remove_if(f.begin(), f.end(), [&](const RuleEntry& e) { return e.id == id; }), f.end());
}

void Upstream::ClearFaults() {
  std::lock_guard lock(s_->mu);
  s_->faults.clear();
}

// Shorthand for AddFault that discards the rule's id, so the rule can be withdrawn early only
// through ClearFaults.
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
  // A table name narrows the rule to page requests for that table, so the other tables keep
  // answering.
  r.endpoint = Endpoint::kPage;
  r.table = std::string(table);
  r.times = times;
  r.fault.status = status;
  r.fault.body = std::move(body);
  AddFault(std::move(r));
}

// The gate is shared by the rule and the caller. The usual order is Hold, start the request,
// WaitArrived(1), change the state, then Release. ClearFaults removes the rule but does not
// release the gate, so Release is still needed for requests already waiting.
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

// Counts the requests still in the log, so ClearRequests and the log limit lower the result.
std::size_t Upstream::Count(Endpoint endpoint) const {
  std::lock_guard lock(s_->mu);
  return static_cast<std::size_t>(
      std::count_if(s_->log.begin(), s_->log.end(), [&](const Request& r) { return r.endpoint == endpoint; }));
}

void Upstream::ClearRequests() {
  std::lock_guard lock(s_->mu);
  s_->log.clear();
}

// The log is counted afresh at each wakeup. Since only retained requests count, clearing the log
// during the wait, or asking for more than the log holds, can end in a timeout and false.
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
  // 0 switches the trimming below off. Otherwise the oldest entries go first and each list is cut
  // on its own: with 5 requests, 2 reports and a limit of 3, two requests go and both reports
  // stay.
  s_->log_limit = n;
  while (n > 0 && s_->log.size() > n) s_->log.pop_front();
  while (n > 0 && s_->status_reports.size() > n) s_->status_reports.pop_front();
}

void Upstream::SetStatusReply(Response reply) {
  std::lock_guard lock(s_->mu);
  s_->status_reply = std::move(reply);
}

}  // namespace slot::sim
