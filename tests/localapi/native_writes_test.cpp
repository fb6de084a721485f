/*
 * Exercises the routes that create, update and delete records under /api/collections, by sending
 * requests through the router in process. Writes to mirrored collections such as qeva_space_rooms
 * go on to a simulated upstream, and its answer is relayed; writes to collections made in the
 * local store are applied there. The base fixture fills one store per test and keeps the upstream,
 * the sessions and the trigger count in a rig that can be swapped between cases. Sign-ins and
 * scripted handlers belong to the current rig, so a case swaps the rig first, then scripts, signs
 * in and sends. Local tests keep one store for the whole test, so their rows see what earlier rows
 * wrote.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kiln/db/collections.h"
#include "kiln/db/records.h"
#include "kiln/json/write.h"
#include "localapi/login_harness.h"
#include "localapi/native.h"
#include "localapi/partner_rig.h"
#include "localapi/store_mirror.h"
#include "localapi/store_site.h"

namespace slot::localapi {
namespace {

namespace json = boost::json;
using kiln::http::InProcessReply;
using testing::SessionState;

// The terminal's own app uses the configured prefix "tav3_". "crm" and "viewer" share the
// namespace "tav3_shared_": contacts belong to a user, rooms to a hotel; "viewer" only reads.
constexpr std::string_view kManifest = R"({
  "protocol_version": "terminal.v3", "app_code": "qeva_terminal",
  "consumer_apps": [
    {"app_code": "crm", "app_id": "a1", "local_prefix": "tav3_shared_", "storage_namespace": "crm"},
    {"app_code": "viewer", "app_id": "a2", "local_prefix": "tav3_shared_", "storage_namespace": "crm"},
    {"app_code": "notes", "app_id": "a3", "local_prefix": "notes_"}
  ],
  "storage_namespaces": [{
    "id": "crm", "prefix": "tav3_shared_", "members": ["crm", "viewer"],
    "policies": [
      {"collection": "tav3_shared_contacts", "owner_app": "crm", "scope_type": "user", "user_field": "contacts_user",
       "reader_apps": ["crm", "viewer"], "writer_apps": ["crm"], "schema_version": "1"},
      {"collection": "tav3_shared_rooms", "owner_app": "crm", "scope_type": "hotel", "hotel_field": "rooms_hotel",
       "reader_apps": ["crm", "viewer"], "writer_apps": ["crm"], "schema_version": "1"}
    ]
  }]
})";

// Equal to the manifest's top-level app_code and absent from its consumer_apps. That difference
// shows in the local table: this app may point a relation at the unreadable hotel h3, while crm, a
// consumer, is refused a relation to a contact it cannot read.
constexpr std::string_view kOwnApp = "qeva_terminal";
// Path under which a forwarded write reaches the upstream. It separates those writes from the
// other requests the simulated upstream records.
constexpr std::string_view kMutationPrefix = "/api/qeva/v1/terminal/collections/";

// Checks the whole error envelope: exactly the members code, message and data, with code repeating
// the HTTP status as a number. A non-empty detail is the one key data must hold; an empty detail
// means data must be an empty object. A fatal assertion here leaves this helper but not the
// calling test, so a table goes on to its next row.
void ExpectNativeError(const InProcessReply& r, int status, std::string_view message, std::string_view detail = {}) {
  EXPECT_EQ(r.status, status) << r.body;
  const json::value v = r.JSON();
  ASSERT_TRUE(v.is_object()) << r.body;
  const json::object& o = v.get_object();
  EXPECT_EQ(o.size(), 3u) << r.body;
  // A missing member is compared as JSON null, so it shows up as a failed expectation instead of a
  // null pointer being read.
  EXPECT_EQ(o.if_contains("code") ? *o.if_contains("code") : json::value(), json::value(status)) << r.body;
  EXPECT_EQ(o.if_contains("message") ? *o.if_contains("message") : json::value(), json::value(message)) << r.body;
  const json::value* data = o.if_contains("data");
  ASSERT_TRUE(data != nullptr && data->is_object()) << r.body;
  if (detail.empty()) {
    EXPECT_TRUE(data->get_object().empty()) << r.body;
  } else {
    EXPECT_EQ(data->get_object().size(), 1u) << r.body;
    EXPECT_TRUE(data->get_object().contains(detail)) << r.body;
  }
}

// A real store with the authorization tables: the user may read hotels h1 and h2, not h3.
class NativeWrites : public ::testing::Test {
 protected:
  // Tables have to be defined and applied before rows go in, and the mirror has to exist before
  // the first rig takes a pointer to it. A fatal failure inside Put or SetStatus returns from that
  // helper alone, but googletest still skips the test body once SetUp has recorded one.
  void SetUp() override {
    ASSERT_FALSE(site_.Err()) << site_.Err().Text();
    testing::DefineAuthorizationTables(site_);
    site_.Define("qeva_old_things", {{"things_name", "text"}});
    ASSERT_FALSE(site_.Apply());
    // Comes after Apply because SetStatus insists on changing exactly one existing row. The local
    // table needs this collection to be retired for its notes_old cases.
    SetStatus("qeva_old_things", "retired");
    const std::string user(testing::kUser);
    Put("sys_auth_users", R"([{"id":")" + user + R"(","users_username":"alice","users_status":"active"}])");
    Put("sys_auth_roles", R"([{"id":"r1","roles_code":"STAFF","roles_status":"active"}])");
    Put("sys_auth_permission_modules",
        R"([{"id":"mp","permission_modules_code":"project_domain","permission_modules_status":"active"}])");
    Put("sys_auth_role_permissions", R"([{"id":"p1","role_permissions_role":"r1","role_permissions_module":"mp",
                                          "role_permissions_level":"read","role_permissions_status":"active"}])");
    // One binding per hotel, for h1 and h2. The hotel h3 is stored below as active and in the same
    // group, so a refusal that involves h3 comes from the missing binding and not from a missing
    // or inactive hotel.
    Put("sys_auth_user_roles",
        R"([{"id":"b1","user_roles_user":")" + user + R"(","user_roles_role":"r1","user_roles_status":"active",
             "user_roles_scope":"hotel","user_roles_hotel":"h1","user_roles_children":true},
            {"id":"b2","user_roles_user":")" + user + R"(","user_roles_role":"r1","user_roles_status":"active",
             "user_roles_scope":"hotel","user_roles_hotel":"h2","user_roles_children":true}])");
    Put("qeva_app_catalog", R"([{"id":"c1","catalog_code":"crm"},{"id":"c2","catalog_code":"viewer"},
                                {"id":"c3","catalog_code":"qeva_terminal"}])");
    Put("qeva_space_hotel_groups", R"([{"id":"g1","hotel_groups_parent":""}])");
    Put("qeva_space_hotels", R"([{"id":"h1","hotels_group":"g1","hotels_status":"active"},
                                 {"id":"h2","hotels_group":"g1","hotels_status":"active"},
                                 {"id":"h3","hotels_group":"g1","hotels_status":"active"}])");
    // The single mirrored room. Forwarded updates use its id as the well-formed one, and
    // CreatedByTheUpstream relies on the count being 1 to show that a create adds nothing locally.
    Put("qeva_space_rooms", R"([{"id":"room00000000001","rooms_no":"101"}])");
    ASSERT_FALSE(site_.Store().PutMetaJSON("manifest", kManifest));
    mirror_ = std::make_unique<StoreMirror>(site_.Store());
    // Runs last because the rig takes raw pointers to the mirror and the store. A later call
    // replaces only the rig: tokens, scripted handlers and counts from the old one are gone, while
    // the records in site_ stay.
    Fresh();
  }

  // A new simulated upstream, session store and trigger count, for the next case of a table.
  void Fresh() { rig_ = std::make_unique<testing::Rig>(4096, nullptr, mirror_.get(), &site_.Store(), "tav3_"); }

  // Loads a JSON array of records into a table of the site and names the table if that fails.
  void Put(std::string_view table, const std::string& records) {
    auto err = site_.Put(table, records);
    ASSERT_FALSE(err) << table << ": " << err.Text();
  }

  // Sets the status straight in the sync table, with both values bound as parameters. An UPDATE
  // that matches no row is not an error in SQL, so the count is checked too: a mistyped table name
  // gives 0 and fails here.
  void SetStatus(std::string_view table, std::string_view status) {
    auto n = site_.Store()
                 .App()
                 .NewQuery(
                     "UPDATE slot_sync_collections SET slot_sync_collections_status = {:s} "
                     "WHERE slot_sync_collections_name = {:n}")
                 .Bind({{"s", std::string(status)}, {"n", std::string(table)}})
                 .Execute();
    ASSERT_TRUE(n.ok() && *n == 1);
  }

  // Creates a collection directly in the store's database, without the site's Define and Apply,
  // which is what makes it local and not mirrored. The result is looked up again after saving, and
  // is null if that lookup fails. Callers put its id into the relation fields of later
  // collections, so a relation's target has to be created first.
  kiln::db::CollectionPtr Local(std::string name, std::string fields = "[]") {
    kiln::db::Collection c = kiln::db::Collection::NewBase(name);
    EXPECT_FALSE(kiln::db::DecodeCollectionJSONOver(c, R"({"fields":)" + fields + "}"));
    auto err = kiln::db::SaveCollection(site_.Store().App(), c);
    EXPECT_FALSE(err) << err.Text();
    auto found = kiln::db::FindCollectionByNameOrId(site_.Store().App(), name);
    return found.ok() ? *found : nullptr;
  }

  // Stores a record directly, as another writer would have.
  std::string Stored(const kiln::db::CollectionPtr& c, const json::object& values) {
    // No route and no token takes part, so a record can be planted under another user's id, which
    // the create route refuses crm with 403.
    kiln::db::Record r(c);
    for (const auto& m : values) EXPECT_TRUE(r.SetFromJSON(m.key(), m.value()).ok());
    auto err = kiln::db::SaveRecord(site_.Store().App(), r);
    EXPECT_FALSE(err) << err.Text();
    return r.Id();
  }

  // Reads past the routes and their access rules, so a test can see records the signed-in user
  // cannot. A failed lookup of whatever kind comes back as nullopt.
  std::optional<kiln::db::Record> Find(const kiln::db::CollectionPtr& c, std::string_view id) {
    auto r = kiln::db::FindRecordById(site_.Store().App(), c, id);
    if (!r.ok()) return std::nullopt;
    return *r;
  }

  // Uploaded files lie under storage root / collection id / record id. The middle part is the
  // collection's id, not its name.
  std::filesystem::path Folder(const kiln::db::CollectionPtr& c, std::string_view id) {
    return site_.Store().App().StorageRoot() / c->id / std::string(id);
  }

  // Signs the test user in on the current rig and returns the local token, so it has to be called
  // after Fresh, not before. The state argument chooses a broken session for the 401 cases.
  std::string Token(std::string_view app = kOwnApp, SessionState state = SessionState::kLive) {
    return testing::SignInAs(*rig_, testing::kUser, app, state).token;
  }

  // Sends one request through the rig with the token as bearer. An empty contentType leaves the
  // Content-Type header out altogether, which is how the delete tests call it.
  InProcessReply Send(std::string method, std::string target, const std::string& token, std::string body = {},
                      std::string contentType = "application/json",
                      std::vector<std::pair<std::string, std::string>> more = {}) {
    if (!contentType.empty()) more.emplace_back("Content-Type", contentType);
    return rig_->Do(std::move(method), std::move(target), std::move(body), testing::Bearer(token, std::move(more)));
  }

  // Counts the forwarded writes among the requests the upstream saw. Calling rfind with position 0
  // is a starts-with test: it matches at the beginning of the path or not at all.
  size_t Mutations() const {
    size_t n = 0;
    for (const auto& r : rig_->up.Requests()) n += r.path.rfind(kMutationPrefix, 0) == 0 ? 1 : 0;
    return n;
  }

  // The declaration order matters. Members are destroyed in reverse, so the rig goes first, then
  // the mirror, then the store that both of them refer to.
  testing::StoreSite site_;
  std::unique_ptr<StoreMirror> mirror_;
  std::unique_ptr<testing::Rig> rig_;
};

// ---- forwarded writes of mirrored records ----

class ForwardedWrite : public NativeWrites {
 protected:
  // Every forwarded write is answered with `reply_`.
  void Script() {
    // Covers the two path shapes a forwarded write can take: the collection for a create and the
    // single record for an update.
    for (const char* pattern : {"/api/qeva/v1/terminal/collections/{c}/records",
                                "/api/qeva/v1/terminal/collections/{c}/records/{id}"}) {
      // The handler reads reply_ when a request arrives, not when it is registered, so a test may
      // change reply_ between sends without calling Script again. Fresh discards the handler along
      // with the rig, so Script has to follow it.
      rig_->up.Handle("*", pattern, [this](const sim::Request&) { return reply_; });
    }
  }
  sim::Response reply_;
};

// Uses the simulated upstream's own table instead of a scripted reply, so the new id comes from
// there. Looking that id up in the upstream ties the flat reply to the record really created.
TEST_F(ForwardedWrite, CreatedByTheUpstream) {
  rig_->up.AddTable({.name = "qeva_space_rooms", .collection_id = "pbc_rooms0000001"});
  const InProcessReply r =
      Send("POST", "/api/collections/qeva_space_rooms/records", Token(), R"({"rooms_no":"102"})");
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
  const json::value created = r.JSON();
  ASSERT_TRUE(created.is_object()) << r.body;
  EXPECT_EQ(created.at("rooms_no"), json::value("102"));
  EXPECT_TRUE(rig_->up.Record("qeva_space_rooms", std::string(created.at("id").as_string())).has_value());
  // One accepted write means one trigger of the replica. The Replies table pins down the other
  // side, where a refused write leaves the count at 0.
  EXPECT_EQ(rig_->replica.triggers, 1);
  // Nothing is written locally: the change comes back through the mirror.
  EXPECT_EQ(mirror_->ListFiltered("qeva_space_rooms", "", "+id", {})->size(), 1u);
}

// Pins down when the data member is taken out of an upstream reply. That happens for a 2xx status
// whose whole body parses as an object with a data member; other bodies are passed on as they
// came. A new rig per row keeps the trigger and request counts separate.
TEST_F(ForwardedWrite, Replies) {
  struct Case {
    const char* name;
    std::string method;
    std::string path;
    sim::Response reply;
    int status;
    std::string body;
    // Follows the status and not the body: 1 for the 2xx rows, even with an empty or unparsable
    // body, and 0 for 409 and 500.
    int triggers;
  };
  const std::string created = R"({"meta":{"v":1}, "data" : {"id":"x", "n": 1.50, "s":"\u00e9" } ,"extra":[1]})";
  // The space after the last brace and the non-ASCII message must both come through, since an
  // error reply is relayed byte for byte.
  const std::string conflict = R"({"error": {"code":"RECORD_CONFLICT", "message":"版本冲突"}} )";
  // Two rows are easy to misread. A data member of null gives the four-character body "null", not
  // an empty one. In the truncated body the data value is complete before the text breaks off, but
  // the document as a whole is not valid JSON, so the text is relayed uncut.
  const Case cases[] = {
      {"201 unwrapped byte for byte", "POST", "/records", sim::Response::Json(201, created), 201,
       R"({"id":"x", "n": 1.50, "s":"\u00e9" })", 1},
      {"data null", "PATCH", "/records/room00000000001", sim::Response::Json(200, R"({"data":null})"), 200, "null", 1},
      {"no data member", "PATCH", "/records/room00000000001", sim::Response::Json(200, R"({"ok":true})"), 200,
       R"({"ok":true})", 1},
      {"not an object", "POST", "/records", sim::Response::Json(200, "[1,2]"), 200, "[1,2]", 1},
      {"not JSON", "POST", "/records", sim::Response::Json(202, "accepted"), 202, "accepted", 1},
      {"empty 204", "PATCH", "/records/room00000000001", sim::Response::Empty(204), 204, "", 1},
      {"data after a broken member", "POST", "/records", sim::Response::Json(201, R"({"data":{"id":"x"},)"), 201,
       R"({"data":{"id":"x"},)", 1},
      {"409 relayed as sent", "PATCH", "/records/room00000000001", sim::Response::Json(409, conflict), 409, conflict, 0},
      {"500 with data is not unwrapped", "POST", "/records", sim::Response::Json(500, R"({"data":{"id":"x"}})"), 500,
       R"({"data":{"id":"x"}})", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The order is needed: the new rig has no handlers until Script runs, and Token must sign in
    // on the rig that will serve the request.
    Fresh();
    Script();
    reply_ = c.reply;
    const InProcessReply r = Send(c.method, "/api/collections/qeva_space_rooms" + c.path, Token(), R"({"a":1})");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
    EXPECT_EQ(rig_->replica.triggers, c.triggers);
    // Exactly one call in each row, so a 409 or 500 from the upstream is not followed by a second
    // attempt.
    EXPECT_EQ(Mutations(), 1u);
  }
}

// Response headers pass through a fixed selection. Request ids, sync state and version,
// Retry-After and Location are relayed, while caching and cookie headers are dropped. The content
// type is not taken from the upstream: it says text/plain here and the caller still gets
// application/json.
TEST_F(ForwardedWrite, RelayedHeaders) {
  Script();
  reply_ = sim::Response::Json(202, R"({"data":{"id":"x"}})");
  // Replaces the header list as a whole, so the text/plain here is the only content type the
  // scripted reply carries.
  reply_.headers = {{"Content-Type", "text/plain"},        {"X-Request-ID", "up-1"},
                    {"X-QEVA-Request-ID", "q-1"},          {"X-QEVA-Sync-State", "pending"},
                    {"X-QEVA-Sync-Version", "42"},         {"Retry-After", "5"},
                    {"Location", "/api/collections/x/1"},  {"Cache-Control", "max-age=60"},
                    {"Set-Cookie", "a=b"}};
  const InProcessReply r = Send("POST", "/api/collections/qeva_space_rooms/records", Token(), "{}");
  EXPECT_EQ(r.status, 202);
  EXPECT_EQ(r.body, R"({"id":"x"})");
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(r.headers.Get("X-Request-ID"), "up-1");
  EXPECT_EQ(r.headers.Get("X-QEVA-Request-ID"), "q-1");
  EXPECT_EQ(r.headers.Get("X-QEVA-Sync-State"), "pending");
  EXPECT_EQ(r.headers.Get("X-QEVA-Sync-Version"), "42");
  EXPECT_EQ(r.headers.Get("Retry-After"), "5");
  EXPECT_EQ(r.headers.Get("Location"), "/api/collections/x/1");
  EXPECT_FALSE(r.headers.Has("Cache-Control"));
  EXPECT_FALSE(r.headers.Has("Set-Cookie"));

  // Empty values are not relayed: the local request id stays.
  reply_.headers = {{"X-Request-ID", ""}, {"Location", ""}};
  // The caller sent its own request id, so an empty one from the upstream must not blank it out.
  // Location has no local value to fall back on and is left out entirely.
  const InProcessReply quiet = Send("POST", "/api/collections/qeva_space_rooms/records", Token(), "{}",
                                    "application/json", {{"X-Request-ID", "caller-request-1"}});
  EXPECT_EQ(quiet.headers.Get("X-Request-ID"), "caller-request-1");
  EXPECT_FALSE(quiet.headers.Has("Location"));
}

// Method, path, raw query, body and content type go out as they came in, while the credentials are
// exchanged. The local token is replaced by the user's upstream token, the machine token is added,
// and the source header names the app that signed in, here notes.
TEST_F(ForwardedWrite, HeadersSentUpstream) {
  Script();
  reply_ = sim::Response::Json(200, R"({"data":{}})");
  const testing::SignIn s = testing::SignInAs(*rig_, testing::kUser, "notes");
  // A form body written by hand with the boundary "b", matching the content type sent with it. It
  // is compared as a whole string upstream, so parsing and rebuilding the form on the way would
  // show up.
  const std::string body = "--b\r\nContent-Disposition: form-data; name=\"rooms_no\"\r\n\r\n103\r\n--b--";
  // The %20 in the query is there to be compared in raw form: decoding and encoding it again could
  // turn it into a plus sign.
  const InProcessReply r =
      Send("PATCH", "/api/collections/qeva_space_rooms/records/room00000000001?expand=x&a=%20b", s.token, body,
           "multipart/form-data; boundary=b", {{"Idempotency-Key", "idem-1"}, {"X-Request-ID", "caller-request-2"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{}");
  std::vector<sim::Request> sent;
  // Leaves out requests outside the collections path, so the single remaining entry is the PATCH.
  for (auto& q : rig_->up.Requests()) {
    if (q.path.rfind(kMutationPrefix, 0) == 0) sent.push_back(q);
  }
  ASSERT_EQ(sent.size(), 1u);
  const sim::Request& q = sent[0];
  EXPECT_EQ(q.method, "PATCH");
  EXPECT_EQ(q.raw_path, "/api/qeva/v1/terminal/collections/qeva_space_rooms/records/room00000000001");
  EXPECT_EQ(q.raw_query, "expand=x&a=%20b");
  EXPECT_EQ(q.body, body);
  EXPECT_EQ(q.HeaderValue("Authorization"), "Bearer " + s.upstreamToken);
  EXPECT_EQ(q.HeaderValue("X-QEVA-Terminal-Token"), rig_->up.LastMachineToken());
  EXPECT_EQ(q.HeaderValue("X-QEVA-Source"), "notes");
  EXPECT_EQ(q.HeaderValue("Content-Type"), "multipart/form-data; boundary=b");
  EXPECT_EQ(q.HeaderValue("Idempotency-Key"), "idem-1");
  EXPECT_EQ(q.HeaderValue("X-Request-ID"), "caller-request-2");
  EXPECT_EQ(r.headers.Get("X-Request-ID"), "caller-request-2");
  for (const char* never : {"Cookie", "X-Forwarded-For", "Accept-Encoding"}) EXPECT_FALSE(q.HeaderValue(never)) << never;

  // Without an idempotency key or a request id of the caller's, no empty key goes out and the
  // local id does.
  const InProcessReply bare = Send("POST", "/api/collections/qeva_space_rooms/records", s.token, "{}");
  const sim::Request last = rig_->up.Requests().back();
  EXPECT_FALSE(last.HeaderValue("Idempotency-Key"));
  // The upstream gets the same id the caller sees in the reply, so one id identifies the write on
  // both sides.
  EXPECT_EQ(last.HeaderValue("X-Request-ID"), std::string(bare.headers.Get("X-Request-ID")));
  // Needed beside the comparison above, which would also hold if both ids were empty strings.
  EXPECT_FALSE(std::string(bare.headers.Get("X-Request-ID")).empty());
}

// Every row must end before anything reaches the upstream: no forwarded write and no trigger.
// Together the rows fix the order of the checks as record id first, then session, then body.
TEST_F(ForwardedWrite, RefusedWithoutACall) {
  struct Case {
    const char* name;
    SessionState session;
    std::string method;
    std::string path;
    std::string body;
    int status;
    // Empty for the two dot-segment rows, whose reply comes from the framework. For those only the
    // status is compared, not the native error envelope.
    std::string message;
  };
  const std::string expired = "Authentication session expired.";
  const std::string notFound(kNativeNotFound);
  // The rig is built with a body limit of 4096, so 4097 bytes is one too many. A record id has 15
  // lower-case letters or digits: room1 is too short, the long variant has 16 characters, and the
  // one in capitals has the right length but the wrong case.
  const Case cases[] = {
      {"expired session", SessionState::kExpired, "POST", "/records", "{}", 401, expired},
      {"no session", SessionState::kMissing, "POST", "/records", "{}", 401, expired},
      {"another user's session", SessionState::kOtherUser, "PATCH", "/records/room00000000001", "{}", 401, expired},
      {"undecryptable session", SessionState::kUndecryptable, "POST", "/records", "{}", 401, expired},
      {"body over the limit", SessionState::kLive, "POST", "/records", std::string(4097, 'a'), 413,
       std::string(kNativeTooLarge)},
      // Dot segments, even escaped, never reach a handler: the framework refuses the path.
      {"id \"..\"", SessionState::kLive, "PATCH", "/records/%2E%2E", "{}", 400, ""},
      {"id \".\"", SessionState::kLive, "PATCH", "/records/%2E", "{}", 400, ""},
      {"id with an escaped slash", SessionState::kLive, "PATCH", "/records/room0000%2F00001", "{}", 404, notFound},
      {"id too short", SessionState::kLive, "PATCH", "/records/room1", "{}", 404, notFound},
      {"id in capitals", SessionState::kLive, "PATCH", "/records/ROOM00000000001", "{}", 404, notFound},
      {"id too long", SessionState::kLive, "PATCH", "/records/room000000000001", "{}", 404, notFound},
      // The id is judged before the session, so a bad id never reveals the session's state.
      {"bad id and no session", SessionState::kMissing, "PATCH", "/records/room1", "{}", 404, notFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    const InProcessReply r = Send(c.method, "/api/collections/qeva_space_rooms" + c.path,
                                  Token(kOwnApp, c.session), c.body);
    if (c.message.empty()) {
      EXPECT_EQ(r.status, c.status) << r.body;
    } else {
      ExpectNativeError(r, c.status, c.message);
    }
    EXPECT_EQ(Mutations(), 0u);
    EXPECT_EQ(rig_->replica.triggers, 0);
    // A 401 has to be decided before the body is read, so a caller without a valid session cannot
    // make the server take in an upload first.
    if (c.status == 401) {
      EXPECT_TRUE(r.body_unread);
    }
  }
}

TEST_F(ForwardedWrite, UpstreamFailures) {
  {
    SCOPED_TRACE("connection cut");
    // The connection is dropped without a response, so there is no status to relay. The caller
    // gets a 502 whose data holds the key "upstream".
    rig_->up.AddFault({.endpoint = sim::Endpoint::kMutation, .fault = {.drop = true}});
    const InProcessReply r = Send("POST", "/api/collections/qeva_space_rooms/records", Token(), "{}");
    ExpectNativeError(r, 502, "QEVA mutation failed.", "upstream");
    EXPECT_EQ(rig_->replica.triggers, 0);
  }
  {
    SCOPED_TRACE("redirect to another origin: relayed, not followed");
    Fresh();
    // A second server stands in for the redirect target. Its empty request list shows that the
    // write was not repeated there, which checking the relayed 302 alone could not prove.
    sim::Upstream other;
    ASSERT_FALSE(other.Start());
    const std::string elsewhere = other.BaseURL() + "/api/qeva/v1/terminal/collections/qeva_space_rooms/records";
    rig_->up.AddFault({.endpoint = sim::Endpoint::kMutation,
                       .fault = {.status = 302, .body = R"({"moved":true})", .headers = {{"Location", elsewhere}}}});
    const InProcessReply r = Send("POST", "/api/collections/qeva_space_rooms/records", Token(), "{}");
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(r.body, R"({"moved":true})");
    EXPECT_EQ(r.headers.Get("Location"), elsewhere);
    EXPECT_EQ(other.Requests().size(), 0u);
    EXPECT_EQ(rig_->replica.triggers, 0);
    other.Stop();
  }
  {
    SCOPED_TRACE("the caller leaves: nothing relayed or triggered");
    Fresh();
    // The gate keeps the forwarded write waiting at the upstream, so the caller can leave while
    // the call is under way.
    auto gate = rig_->up.Hold(sim::Endpoint::kMutation);
    kiln::http::InProcessRequest req;
    req.method = "POST";
    req.target = "/api/collections/qeva_space_rooms/records";
    req.body = "{}";
    req.headers = testing::Bearer(Token(), {{"Content-Type", "application/json"}});
    auto cancellable = kiln::Context::Background().WithCancel();
    req.ctx = cancellable.ctx;
    auto cancel = cancellable.cancel;
    // ServeInProcess blocks this thread, so the cancel has to come from another one. It waits
    // until the write has arrived upstream; cancelling sooner could end the request before it was
    // forwarded and test something else.
    std::thread leave([&] {
      gate->WaitArrived(1);
      cancel();
    });
    const InProcessReply r = kiln::http::ServeInProcess(rig_->router, req);
    leave.join();
    // Released only after the reply is in, so the request ended through the cancel and not because
    // the upstream answered.
    gate->Release();
    // The status of an abandoned request is left open. What matters is that no success is reported
    // and no trigger fires.
    EXPECT_NE(r.status, 201);
    EXPECT_EQ(rig_->replica.triggers, 0);
  }
}

// ---- local deletes ----

TEST_F(NativeWrites, LocalDelete) {
  // Notes come before pins because the pins relation needs the id of the notes collection.
  auto notes = Local("tav3_notes", R"([{"name":"notes_text","type":"text"},
                                       {"name":"notes_file","type":"file","maxSelect":1}])");
  // The relation is required, so the pin cannot simply lose its note. Deleting a pinned note is
  // therefore refused with 400, and the note must still be there at the end.
  auto pins = Local("tav3_pins", R"([{"name":"pins_note","type":"relation","required":true,"maxSelect":1,
                                      "collectionId":")" + notes->id + R"("}])");
  auto contacts = Local("tav3_shared_contacts", R"([{"name":"contacts_user","type":"text"}])");
  const std::string gone = Stored(notes, {{"notes_text", "a"}});
  // Stored writes no files, so the folder is made by hand. Without it the closing check that the
  // folder is gone would pass with nothing ever removed.
  std::filesystem::create_directories(Folder(notes, gone));
  const std::string pinned = Stored(notes, {{"notes_text", "b"}});
  Stored(pins, {{"pins_note", pinned}});
  const std::string mine = Stored(contacts, {{"contacts_user", std::string(testing::kUser)}});
  const std::string theirs = Stored(contacts, {{"contacts_user", std::string(testing::kOtherUser)}});
  struct Case {
    const char* name;
    std::string app;
    std::string path;
    int status;
    std::string message;
    std::string detail;
  };
  const std::string notFound(kNativeNotFound);
  // The rows depend on their order. "missing" repeats the path that "deleted" has just emptied,
  // and the viewer's attempt on the user's own contact runs before crm deletes it, so its 404
  // comes from the missing write grant and not from a missing record.
  const Case cases[] = {
      {"deleted", std::string(kOwnApp), "tav3_notes/records/" + gone, 204, "", ""},
      {"missing", std::string(kOwnApp), "tav3_notes/records/" + gone, 404, notFound, ""},
      {"a required reference refuses", std::string(kOwnApp), "tav3_notes/records/" + pinned, 400,
       "Failed to delete record.", "record"},
      {"shared, another user's", "crm", "tav3_shared_contacts/records/" + theirs, 404, notFound, ""},
      {"shared, read grant only", "viewer", "tav3_shared_contacts/records/" + mine, 404, notFound, ""},
      {"shared, own", "crm", "tav3_shared_contacts/records/" + mine, 204, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const InProcessReply r = Send("DELETE", "/api/collections/" + c.path, Token(c.app), "", "");
    if (c.message.empty()) {
      EXPECT_EQ(r.status, c.status) << r.body;
      EXPECT_EQ(r.body, "");
    } else {
      ExpectNativeError(r, c.status, c.message, c.detail);
    }
  }
  // Checks the store itself after the replies: the deleted note took its folder with it, both
  // refused records are still there, and the user's own contact is gone.
  EXPECT_FALSE(std::filesystem::exists(Folder(notes, gone)));
  EXPECT_TRUE(Find(notes, pinned).has_value());
  EXPECT_TRUE(Find(contacts, theirs).has_value());
  EXPECT_FALSE(Find(contacts, mine).has_value());
}

// ---- local creates and updates ----

struct FilePart {
  std::string name;
  std::string filename;  // empty for a plain value
  std::string data;
};

// Multipart does not escape or search the data, so this text must not occur inside a part.
constexpr std::string_view kBoundary = "nw-boundary-7";

// Builds a form body: for each part a delimiter line, a disposition line, a blank line and the
// data, then the closing delimiter with two extra dashes. Names and file names are written as
// given, so path-like names reach the server unchanged. Parts carry no content type of their own,
// which leaves the server the file name and the bytes to go by.
std::string Multipart(const std::vector<FilePart>& parts) {
  std::string out;
  for (const auto& p : parts) {
    out += "--" + std::string(kBoundary) + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
    // The presence of a file name is what makes a part an upload; without it the part is an
    // ordinary form value.
    if (!p.filename.empty()) out += "; filename=\"" + p.filename + "\"";
    out += "\r\n\r\n" + p.data + "\r\n";
  }
  return out + "--" + std::string(kBoundary) + "--";
}

const std::string kMultipartType = "multipart/form-data; boundary=" + std::string(kBoundary);
// Begins with the eight-byte PNG signature, followed by text that is no image. That is enough to
// be accepted as image/png even under the name cover.bin, while plain text named cover.png is
// refused, so the content decides and not the extension.
constexpr std::string_view kPNG = "\x89PNG\r\n\x1a\nimage-bytes";

class LocalWriteFlow : public NativeWrites {
 protected:
  // Each test calls this first, since the members it fills are used in paths and bodies.
  // Collections are created in the order of their relations: the targets of notes first, and
  // contacts before rooms.
  void Collections() {
    auto hotels = kiln::db::FindCollectionByNameOrId(site_.Store().App(), "qeva_space_hotels");
    auto old = kiln::db::FindCollectionByNameOrId(site_.Store().App(), "qeva_old_things");
    ASSERT_TRUE(hotels.ok() && old.ok());
    // The manifest gives the prefix notes_ to the app called notes, so for the terminal's own app
    // this is another app's collection.
    auto foreign = Local("notes_private");
    // The limits here are what the table pushes against: "toolong" has 7 characters where
    // notes_code takes 3, the tag "z" is not a listed value, and six uploads exceed the 5 that
    // notes_docs holds. The three relations point to a mirrored, a retired and a foreign
    // collection.
    notes_ = Local("tav3_notes", R"([
      {"name":"notes_text","type":"text"},
      {"name":"notes_code","type":"text","max":3},
      {"name":"notes_count","type":"number"},
      {"name":"notes_tags","type":"select","values":["a","b","c"],"maxSelect":3},
      {"name":"notes_docs","type":"file","maxSelect":5},
      {"name":"notes_cover","type":"file","maxSelect":1,"mimeTypes":["image/png"]},
      {"name":"notes_hotel","type":"relation","maxSelect":1,"collectionId":")" + (*hotels)->id + R"("},
      {"name":"notes_old","type":"relation","maxSelect":1,"collectionId":")" + (*old)->id + R"("},
      {"name":"notes_other","type":"relation","maxSelect":1,"collectionId":")" + foreign->id + R"("}])");
    contacts_ = Local("tav3_shared_contacts", R"([{"name":"contacts_user","type":"text"},
                                                  {"name":"contacts_name","type":"text"}])");
    rooms_ = Local("tav3_shared_rooms", R"([{"name":"rooms_hotel","type":"text"},
      {"name":"rooms_label","type":"text"},
      {"name":"rooms_contacts","type":"relation","maxSelect":9,"collectionId":")" + contacts_->id + R"("}])");
    // The count of 10 is the starting point of the modifier row, which adds 5 and expects 15.
    note_ = Stored(notes_, {{"notes_text", "stored"}, {"notes_count", 10}});
    mine_ = Stored(contacts_, {{"contacts_user", std::string(testing::kUser)}});
    theirs_ = Stored(contacts_, {{"contacts_user", std::string(testing::kOtherUser)}});
    // The room starts in h1. From there h2 is readable but still counts as a move, and h3 is out
    // of reach, so the two hotel rows get different 403 messages.
    room_ = Stored(rooms_, {{"rooms_hotel", "h1"}});
  }

  kiln::db::CollectionPtr notes_, contacts_, rooms_;
  std::string note_, mine_, theirs_, room_;
};

// Runs local creates and updates one after another on the same store. A success is compared with
// the stored record, a refusal with its exact error. Unlike forwarded creates, which relay the
// upstream's 201, a local create answers 200.
TEST_F(LocalWriteFlow, Table) {
  Collections();
  const std::string user(testing::kUser), other(testing::kOtherUser);
  using Check = std::function<void(const json::object& reply)>;
  struct Case {
    const char* name;
    std::string app;
    std::string method;
    std::string path;  // below /api/collections/
    std::string body;
    std::string contentType;
    // A refused create gets 403. An update of a record the app may not write gets the same 404 as
    // a missing id. 403 comes back for updates once the record itself is writable but the new
    // scope value is not acceptable.
    int status;
    std::string message;  // empty for a 200
    // "record" when the body cannot be read or the form or save refuses a value. Empty for
    // refusals by scope, grant, relation rule or missing record, which answer with an empty data
    // object.
    std::string detail;
    // Extra checks for a successful row. It may be left empty, and the loop tests for that before
    // calling it.
    Check check;
  };
  const std::string notFound(kNativeNotFound);
  const std::string own(kOwnApp);
  // Yields null for a missing key, where at() would throw and end the whole table.
  auto field = [](const json::object& o, std::string_view k) { return o.contains(k) ? o.at(k) : json::value(); };
  // In the relation rows an empty value clears a retired relation and is accepted, but a foreign
  // relation is refused even when empty. With two bad members the first by name is reported:
  // notes_old sorts before notes_other because "l" comes before "t", although the body lists them
  // the other way round. Scope is judged before relations, so a room for h3 with an unreadable
  // contact gets the 403 and not the relation's 400.
  const Case cases[] = {
      {"create ignores a submitted id", own, "POST", "tav3_notes/records", R"({"id":"abcdefghijklmno","notes_text":"a"})",
       "application/json", 200, "", "",
       [&](const json::object& o) {
         EXPECT_NE(field(o, "id"), json::value("abcdefghijklmno"));
         EXPECT_EQ(field(o, "notes_text"), json::value("a"));
         EXPECT_EQ(field(o, "collectionName"), json::value("tav3_notes"));
       }},
      {"update keeps its id", own, "PATCH", "tav3_notes/records/" + note_,
       R"({"id":"abcdefghijklmno","+id":"x","id+":"y","id-":"z","notes_text":"b"})", "application/json", 200, "", "",
       [&](const json::object& o) {
         // The submitted id and its modifier forms +id, id+ and id- all have no effect, and the
         // count, which the body does not mention, keeps its stored 10.
         EXPECT_EQ(field(o, "id"), json::value(note_));
         EXPECT_EQ(field(o, "notes_count"), json::value(10));
       }},
      {"update of a missing record", own, "PATCH", "tav3_notes/records/missing00000000", "{}", "application/json", 404,
       notFound, ""},
      {"body that does not parse", own, "POST", "tav3_notes/records", "{", "application/json", 400,
       "Invalid request body.", "record"},
      {"body that is a list", own, "POST", "tav3_notes/records", "[1]", "application/json", 400,
       "Invalid request body.", "record"},
      {"body of another type", own, "POST", "tav3_notes/records", "notes_text=a", "text/plain", 400,
       "Invalid request body.", "record"},
      {"field refused by the form", own, "POST", "tav3_notes/records", R"({"notes_code":"toolong"})", "application/json",
       400, "Failed to save record.", "record"},
      {"select value outside the list", own, "POST", "tav3_notes/records", R"({"notes_tags":["z"]})",
       "application/json", 400, "Failed to save record.", "record"},
      {"URL-encoded update with modifiers", own, "PATCH", "tav3_notes/records/" + note_,
       "notes_count%2B=5&notes_tags=a&notes_tags=b&notes_tags-=a&unknown=1", "application/x-www-form-urlencoded", 200,
       "", "",
       [](const json::object& o) {
         // The body writes the modifier as %2B because a bare plus sign means a space in
         // URL-encoded forms. The stored 10 plus 5 gives 15.
         EXPECT_EQ(o.at("notes_count"), json::value(15));
         // The repeated key collects a and b, then the minus modifier takes a out again, which
         // leaves b alone.
         EXPECT_EQ(o.at("notes_tags"), json::parse(R"(["b"])"));
         EXPECT_FALSE(o.contains("unknown"));
       }},
      {"user scope, another user's id", "crm", "POST", "tav3_shared_contacts/records",
       R"({"contacts_user":")" + other + R"("})", "application/json", 403, "Record scope is not authorized.", ""},
      {"user scope, own id", "crm", "POST", "tav3_shared_contacts/records", R"({"contacts_user":")" + user + R"("})",
       "application/json", 200, "", ""},
      {"create without a write grant", "viewer", "POST", "tav3_shared_contacts/records",
       R"({"contacts_user":")" + user + R"("})", "application/json", 403, "Shared collection write is not granted.",
       ""},
      {"update without a write grant", "viewer", "PATCH", "tav3_shared_contacts/records/" + mine_, "{}",
       "application/json", 404, notFound, ""},
      {"update of another user's record", "crm", "PATCH", "tav3_shared_contacts/records/" + theirs_, "{}",
       "application/json", 404, notFound, ""},
      {"hotel moved to another readable hotel", "crm", "PATCH", "tav3_shared_rooms/records/" + room_,
       R"({"rooms_hotel":"h2"})", "application/json", 403, "Record scope cannot be reassigned.", ""},
      {"hotel moved out of reach", "crm", "PATCH", "tav3_shared_rooms/records/" + room_, R"({"rooms_hotel":"h3"})",
       "application/json", 403, "Record scope is not authorized.", ""},
      {"hotel record, other fields", "crm", "PATCH", "tav3_shared_rooms/records/" + room_,
       R"({"rooms_label":"x","rooms_hotel":"h1"})", "application/json", 200, "", ""},
      {"retired relation cleared", own, "POST", "tav3_notes/records", R"({"notes_old":""})", "application/json", 200,
       "", ""},
      {"retired relation named", own, "POST", "tav3_notes/records", R"({"notes_old":"old000000000001"})",
       "application/json", 400, "Relation notes_old target QEVA collection is retired", ""},
      {"relation into another app's collection", own, "POST", "tav3_notes/records", R"({"notes_other":""})",
       "application/json", 400, "Relation notes_other may not reference another app's local collection", ""},
      {"two bad members: the first by name", own, "POST", "tav3_notes/records",
       R"({"notes_other":"","notes_old":"old000000000001"})", "application/json", 400,
       "Relation notes_old target QEVA collection is retired", ""},
      {"relation modifier counts as its field", own, "POST", "tav3_notes/records", R"({"notes_old+":"old000000000001"})",
       "application/json", 400, "Relation notes_old target QEVA collection is retired", ""},
      {"mirrored relation id that does not exist", own, "POST", "tav3_notes/records", R"({"notes_hotel":"nope"})",
       "application/json", 400, "Failed to save record.", "record"},
      {"mirrored relation, unreadable hotel, not a consumer", own, "POST", "tav3_notes/records",
       R"({"notes_hotel":"h3"})", "application/json", 200, "", ""},
      {"shared consumer, relation to an unreadable record", "crm", "POST", "tav3_shared_rooms/records",
       R"({"rooms_hotel":"h1","rooms_contacts":[")" + mine_ + R"(",")" + theirs_ + R"("]})", "application/json", 400,
       "Relation rooms_contacts target is not authorized", ""},
      {"shared consumer, relation to a readable record", "crm", "POST", "tav3_shared_rooms/records",
       R"({"rooms_hotel":"h1","rooms_contacts":[")" + mine_ + R"("]})", "application/json", 200, "", ""},
      {"scope refused before relations", "crm", "POST", "tav3_shared_rooms/records",
       R"({"rooms_hotel":"h3","rooms_contacts":[")" + theirs_ + R"("]})", "application/json", 403,
       "Record scope is not authorized.", ""},
      {"two files under +field", own, "POST", "tav3_notes/records",
       Multipart({{"notes_text", "", "files"}, {"+notes_docs", "a.txt", "A"}, {"+notes_docs", "b.txt", "B"}}),
       kMultipartType, 200, "", "",
       [&](const json::object& o) {
         // The new record holds no files yet, so the two parts sent under the plus modifier make a
         // list of two. The fatal assertion is allowed in this lambda because it returns nothing.
         ASSERT_EQ(o.at("notes_docs").as_array().size(), 2u);
         for (const auto& name : o.at("notes_docs").as_array()) {
           EXPECT_TRUE(std::filesystem::exists(Folder(notes_, o.at("id").as_string()) / std::string(name.as_string())));
         }
       }},
      {"upload names made safe", own, "POST", "tav3_notes/records",
       Multipart({{"notes_docs", "../../evil", "1"}, {"notes_docs", "..\\evil.exe", "2"},
                  {"notes_docs", "/etc/passwd", "3"}, {"notes_docs", "CON.txt", "4"}}),
       kMultipartType, 200, "", "",
       [&](const json::object& o) {
         std::vector<std::string> names;
         for (const auto& n : o.at("notes_docs").as_array()) names.emplace_back(n.as_string());
         ASSERT_EQ(names.size(), 4u);
         // Directories are cut off at either kind of slash and an underscore with more text
         // follows the stem, so "../../evil" becomes a name starting with "evil_". The second
         // upload shows that the extension is kept.
         EXPECT_EQ(names[0].substr(0, 5), "evil_");
         EXPECT_EQ(names[1].substr(0, 5), "evil_");
         EXPECT_EQ(names[1].substr(names[1].size() - 4), ".exe");
         EXPECT_EQ(names[2].substr(0, 7), "passwd_");
         // CON is a reserved device name on Windows even with an extension. The stored name starts
         // with "CON_" and so is no longer that name.
         EXPECT_EQ(names[3].substr(0, 4), "CON_");
         const auto folder = Folder(notes_, o.at("id").as_string());
         size_t inside = 0;
         for (const auto& entry : std::filesystem::directory_iterator(folder)) {
           // Each file found must be one of the four names in the reply and the count must be
           // four, so no additional file lies in the folder.
           ++inside;
           EXPECT_NE(std::find(names.begin(), names.end(), entry.path().filename().string()), names.end());
         }
         EXPECT_EQ(inside, 4u);
         // The folder is root / collection / record, so two steps up is the storage root, which is
         // where "../../evil" would have landed if the name had been used as a path.
         EXPECT_FALSE(std::filesystem::exists(folder.parent_path().parent_path() / "evil"));
       }},
      {"more files than the field takes", own, "POST", "tav3_notes/records",
       Multipart({{"notes_docs", "1.txt", "1"}, {"notes_docs", "2.txt", "2"}, {"notes_docs", "3.txt", "3"},
                  {"notes_docs", "4.txt", "4"}, {"notes_docs", "5.txt", "5"}, {"notes_docs", "6.txt", "6"}}),
       kMultipartType, 400, "Failed to save record.", "record"},
      {"file whose content is not an allowed type", own, "POST", "tav3_notes/records",
       Multipart({{"notes_cover", "cover.png", "not an image"}}), kMultipartType, 400, "Failed to save record.",
       "record"},
      {"file whose content is an allowed type", own, "POST", "tav3_notes/records",
       Multipart({{"notes_cover", "cover.bin", std::string(kPNG)}}), kMultipartType, 200, "", ""},
  };
  // There is no Fresh here, so the rows share one rig and one store. Each row signs in again
  // because the app differs between rows.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const InProcessReply r = Send(c.method, "/api/collections/" + c.path, Token(c.app), c.body, c.contentType);
    if (!c.message.empty()) {
      ExpectNativeError(r, c.status, c.message, c.detail);
      continue;
    }
    ASSERT_EQ(r.status, c.status) << r.body;
    const json::value v = r.JSON();
    ASSERT_TRUE(v.is_object()) << r.body;
    if (c.check) c.check(v.get_object());
    // The reply is the record as stored.
    const auto stored = Find(c.path.rfind("tav3_notes", 0) == 0 ? notes_
                             : c.path.rfind("tav3_shared_rooms", 0) == 0 ? rooms_
                                                                         : contacts_,
                             v.at("id").as_string());
    ASSERT_TRUE(stored.has_value());
    auto written = kiln::json::Write(kiln::db::ToJSON(stored->PublicExport()));
    ASSERT_TRUE(written.ok());
    // Compares bytes, not parsed values: the reply must be the public export of the record as read
    // back from the store, written as JSON and ended by one newline.
    EXPECT_EQ(*written + "\n", r.body);
  }
  // Nothing of the refused uploads was left behind.
  size_t folders = 0;
  std::error_code ec;
  // With the error code a missing directory gives an empty loop instead of an exception, and the
  // count below then fails with 0. Folder names are record ids, so each one must still lead to a
  // record.
  for (const auto& entry : std::filesystem::directory_iterator(site_.Store().App().StorageRoot() / notes_->id, ec)) {
    auto r = Find(notes_, entry.path().filename().string());
    EXPECT_TRUE(r.has_value()) << entry.path();
    ++folders;
  }
  // Three rows store files: the two under +notes_docs, the four renamed ones and the accepted
  // cover. The refused rows with six files and with the wrong content must not add a folder.
  EXPECT_EQ(folders, 3u);
}

// Follows one record's files from upload through removal by name to deletion of the record, and
// checks the disk as well as the reply after the steps that change files.
TEST_F(LocalWriteFlow, FilesReplacedAndRemoved) {
  Collections();
  const std::string token = Token();
  const InProcessReply created = Send("POST", "/api/collections/tav3_notes/records", token,
                                      Multipart({{"notes_docs", "a.txt", "A"}, {"notes_docs", "b.txt", "B"}}),
                                      kMultipartType);
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string id(created.JSON().at("id").as_string());
  // The stored names differ from a.txt and b.txt, so they are taken from the reply. The removal
  // below has to use these stored names.
  const json::array docs = created.JSON().at("notes_docs").as_array();
  const std::string a(docs.at(0).as_string()), b(docs.at(1).as_string());
  const InProcessReply removed = Send("PATCH", "/api/collections/tav3_notes/records/" + id, token,
                                      R"({"notes_docs-":[")" + a + R"("]})");
  ASSERT_EQ(removed.status, 200) << removed.body;
  EXPECT_EQ(removed.JSON().at("notes_docs"), json::array{json::value(b)});
  // Taking a name off the list must delete its file too, while the file of the remaining name
  // stays.
  EXPECT_FALSE(std::filesystem::exists(Folder(notes_, id) / a));
  EXPECT_TRUE(std::filesystem::exists(Folder(notes_, id) / b));
  // Names of files the record does not hold are no way to reach other files.
  const InProcessReply foreign = Send("PATCH", "/api/collections/tav3_notes/records/" + id, token,
                                      R"({"notes_docs+":["../x","elsewhere.txt"]})");
  // Unknown names are dropped without an error: the request succeeds and the list still holds just
  // the one real file.
  ASSERT_EQ(foreign.status, 200) << foreign.body;
  EXPECT_EQ(foreign.JSON().at("notes_docs"), json::array{json::value(b)});
  const InProcessReply gone = Send("DELETE", "/api/collections/tav3_notes/records/" + id, token, "", "");
  EXPECT_EQ(gone.status, 204);
  // One file was still in the folder, so this shows that deleting the record removes its remaining
  // files as well.
  EXPECT_FALSE(std::filesystem::exists(Folder(notes_, id)));
}

// Sends a forbidden move to h3 and an allowed label change to the same room at the same moment.
// The refused move must leave no trace in the edit: the label is saved, and the hotel is still h1
// both in the store and in the editor's reply.
TEST_F(LocalWriteFlow, RacingScopeChange) {
  Collections();
  // Both sessions are signed in before the threads start, so the race is between the two updates
  // and not between sign-ins.
  const std::string mover = Token("crm");
  const std::string editor = Token("crm");
  // The test does not control how the threads interleave, so it repeats the race. The label
  // changes with each round, which means that a value left over from the previous round cannot
  // pass as saved.
  for (int round = 0; round < 20; ++round) {
    // Each thread writes its own reply, and both are read only after the joins, so the test needs
    // no lock.
    InProcessReply moved, edited;
    const std::string label = "label-" + std::to_string(round);
    std::thread a([&] {
      moved = Send("PATCH", "/api/collections/tav3_shared_rooms/records/" + room_, mover, R"({"rooms_hotel":"h3"})");
    });
    std::thread b([&] {
      edited = Send("PATCH", "/api/collections/tav3_shared_rooms/records/" + room_, editor,
                    R"({"rooms_label":")" + label + R"("})");
    });
    a.join();
    b.join();
    EXPECT_EQ(moved.status, 403) << moved.body;
    ASSERT_EQ(edited.status, 200) << edited.body;
    const auto stored = Find(rooms_, room_);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->GetString("rooms_hotel"), "h1");
    EXPECT_EQ(stored->GetString("rooms_label"), label);
    EXPECT_EQ(edited.JSON().at("rooms_label"), json::value(label));
    EXPECT_EQ(edited.JSON().at("rooms_hotel"), json::value("h1"));
  }
}

}  // namespace
}  // namespace slot::localapi
