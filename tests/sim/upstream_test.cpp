/*
 * Runs a simulated upstream server and checks it from outside, over HTTP, the way a terminal would
 * use it. Each test starts its own server, sets up tables, records, accounts or faults by calling
 * the server object directly, and then reads the effect back through `Fetch`. Nearly every request
 * carries a machine token, so tests fetch one first and pass it to later calls. Answers wrap their
 * payload in a "data" member, while the key set and page bytes are read raw where the exact text
 * matters. Two tests add a second thread, because an event stream or a held request blocks its
 * caller.
 */
#include "sim/upstream.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <thread>

#include "sim/fetch.h"

namespace slot::sim {
namespace {

namespace json = boost::json;
using testing::Fetch;
using testing::Fetched;
using testing::FetchOptions;

// gtest builds a new fixture for each test, so tables, versions, tokens and request counts never
// carry over from one test to the next.
class SimUpstream : public ::testing::Test {
 protected:
  // `Start` yields something that tests true on failure, and the ASSERT keeps a test body from
  // running against a server that did not come up.
  void SetUp() override { ASSERT_FALSE(up.Start()); }

  // Trades the server's own client id and secret for an access token. Each call is one more
  // request to the client-token endpoint, which matters to tests that count them. The status check
  // is an EXPECT because gtest's ASSERT macros need a function returning void. The id and secret
  // go into the JSON text unescaped, so they must hold no quotes or backslashes.
  std::string MachineToken() {
    FetchOptions o;
    o.method = "POST";
    o.headers = {"Content-Type: application/json"};
    o.body = R"({"client_id":")" + up.ClientID() + R"(","client_secret":")" + up.ClientSecret() + R"("})";
    Fetched f = Fetch(up.BaseURL() + "/api/qeva/v1/auth/client-token", o);
    EXPECT_EQ(f.status, 200) << f.body;
    return std::string(json::parse(f.body).at("data").at("access_token").as_string());
  }

  // An empty token still sends the Authorization header, with nothing after "Bearer".
  Fetched Get(const std::string& path, const std::string& token) {
    FetchOptions o;
    o.headers = {"Authorization: Bearer " + token};
    return Fetch(up.BaseURL() + path, o);
  }

  // Sends just the headers it is given, so callers that need a token or a content type must list
  // them.
  Fetched Post(const std::string& path, const std::vector<std::string>& headers, const std::string& body) {
    FetchOptions o;
    o.method = "POST";
    o.headers = headers;
    o.body = body;
    return Fetch(up.BaseURL() + path, o);
  }

  // Returns by value because the parsed document is a temporary that is gone after this statement.
  static json::value Data(const Fetched& f) { return json::parse(f.body).at("data"); }

  Upstream up;
};

TEST_F(SimUpstream, TerminalCallsNeedTheMachineToken) {
  EXPECT_EQ(Get("/api/qeva/v1/terminal/manifest", "").status, 401);
  EXPECT_EQ(Post("/api/qeva/v1/auth/client-token", {}, R"({"client_id":"x","client_secret":"y"})").status, 401);
  // The same token is used before and after the revocation below, so the change from 200 to 401
  // comes from the revocation and not from a different token.
  std::string token = MachineToken();
  EXPECT_EQ(Get("/api/qeva/v1/terminal/manifest", token).status, 200);
  up.RevokeMachineTokens();
  EXPECT_EQ(Get("/api/qeva/v1/terminal/manifest", token).status, 401);
  // The refused attempt with the wrong credentials counts too: one refused plus one granted makes
  // 2.
  EXPECT_EQ(up.Count(Endpoint::kClientToken), 2u);
}

TEST_F(SimUpstream, ManifestSchemaAndVersionsAgree) {
  // Odd white space in the fixture must survive: the digest covers the bytes as served.
  std::string def = "{ \"id\":\"pbc_rooms000000001\",\n  \"name\":\"qeva_space_rooms\", \"type\":\"base\",\"fields\":[] }";
  // The rooms table names the floors table as a dependency before that table is added, so
  // registration order need not follow dependencies.
  up.AddTable({.name = "qeva_space_rooms", .collection_id = "pbc_rooms000000001", .sort = 3, .collection_json = def,
               .relation_dependencies = {"qeva_space_floors"}});
  up.AddTable({.name = "qeva_space_floors", .collection_id = "pbc_floors00000001"});
  up.PutRecordsJson("qeva_space_rooms", R"([{"id":"room00000000001","rooms_name":"101"}])");
  std::string token = MachineToken();

  Fetched m = Get("/api/qeva/v1/terminal/manifest", token);
  ASSERT_EQ(m.status, 200);
  json::object manifest = Data(m).as_object();
  std::vector<std::string> keys;
  for (const auto& kv : manifest) keys.emplace_back(kv.key());
  // Boost.JSON objects iterate in insertion order, so this vector comparison fixes the order of
  // the members as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"protocol_version", "token_issuer", "source_instance_id",
                                            "source_generation", "terminal_id", "terminal_code", "app_code",
                                            "consumer_apps", "manifest_version", "poll_minutes", "tables"}));
  // `rooms` refers into `manifest`, which therefore has to stay alive as a local. Index 0 holds
  // the table that was added first.
  const json::object& rooms = manifest.at("tables").as_array().at(0).as_object();
  EXPECT_EQ(rooms.at("collection"), "qeva_space_rooms");
  EXPECT_EQ(rooms.at("latest_version"), 1);
  // The digest is taken over `def` as written, line break and doubled spaces included. A server
  // that parsed and reprinted the definition would give another digest.
  EXPECT_EQ(rooms.at("schema_sha256"), json::value(Sha256Hex(def)));

  Fetched s = Get("/api/qeva/v1/terminal/schema", token);
  ASSERT_EQ(s.status, 200);
  // Searches the raw body, since parsing would discard the white space under test. The comma at
  // the end shows that the definition is followed directly by another member.
  EXPECT_NE(s.body.find("\"kiln_collection\":" + def + ","), std::string::npos) << s.body;
  json::object schema = Data(s).as_object();
  EXPECT_EQ(schema.at("schema_contract_version"), "terminal.schema.v1");
  const json::object& c0 = schema.at("collections").as_array().at(0).as_object();
  // The manifest and the schema state the same two digests, so a client can compare the manifest's
  // digest with the one it got along with the schema.
  EXPECT_EQ(c0.at("schema_sha256"), rooms.at("schema_sha256"));
  EXPECT_EQ(c0.at("mutation_policy_sha256"), rooms.at("mutation_policy_sha256"));
  EXPECT_EQ(c0.at("relation_dependencies").as_array().at(0), "qeva_space_floors");

  Fetched v = Get("/api/qeva/v1/terminal/versions", token);
  json::object versions = Data(v).as_object();
  EXPECT_EQ(versions.at("manifest_version"), manifest.at("manifest_version"));
  // One put moved the rooms table to version 1; the floors table never received records and stays
  // at 0.
  EXPECT_EQ(versions.at("tables").at("qeva_space_rooms"), 1);
  EXPECT_EQ(versions.at("tables").at("qeva_space_floors"), 0);

  // Hiding a table changes no record, yet it has to raise the manifest version, or a client
  // comparing versions would miss that the table list shrank from 2 to 1.
  up.SetTableInManifest("qeva_space_floors", false);
  json::object after = Data(Get("/api/qeva/v1/terminal/manifest", token)).as_object();
  EXPECT_EQ(after.at("tables").as_array().size(), 1u);
  EXPECT_GT(after.at("manifest_version").as_int64(), manifest.at("manifest_version").as_int64());
}

TEST_F(SimUpstream, PagesWalkARangeByIdWithCursors) {
  up.AddTable({.name = "qeva_space_rooms", .collection_id = "pbc_rooms000000001"});
  // Each put is one version, whatever number of records it holds. The ids arrive as c, a, then b,
  // d, so write order and id order differ and the walk below can tell which one the pages follow.
  up.PutRecordsJson("qeva_space_rooms", R"([{"id":"c00000000000000"},{"id":"a00000000000000"}])");  // v1
  up.PutRecordsJson("qeva_space_rooms", R"([{"id":"b00000000000000"},{"id":"d00000000000000"}])");  // v2
  up.PutRecordsJson("qeva_space_rooms", R"([{"id":"e00000000000000"}])");                          // v3
  std::string token = MachineToken();
  const std::string base = "/api/qeva/v1/terminal/tables/qeva_space_rooms/records?";

  std::vector<std::string> ids;
  std::string cursor;
  int pages = 0;
  // With two records a page, the first page gives a and b plus a cursor, and the second gives c
  // and d with an empty cursor. The second page is exactly full and still ends the walk, so no
  // empty third page follows. The limit of 10 stops the loop if the cursor never runs out.
  do {
    // The range and page size are repeated beside the cursor on each request. The cursor is
    // base64url text, so it needs no percent encoding in the query.
    std::string q = (cursor.empty() ? "" : "cursor=" + cursor + "&") + "from_version=0&page_size=2&to_version=2";
    Fetched f = Get(base + q, token);
    ASSERT_EQ(f.status, 200) << f.body;
    json::object page = Data(f).as_object();
    EXPECT_EQ(page.at("count").as_int64(), static_cast<std::int64_t>(page.at("records").as_array().size()));
    for (const auto& r : page.at("records").as_array()) {
      ids.emplace_back(r.at("id").as_string());
      // The upper bound is inclusive: records written at 2 are returned, while the one written at
      // 3 must stay out.
      EXPECT_LE(r.at("sync_version").as_int64(), 2);
    }
    cursor = std::string(page.at("next_cursor").as_string());
    EXPECT_EQ(page.at("has_more").as_bool(), !cursor.empty());
    if (!cursor.empty()) {
      // The cursor is base64url over a JSON object that carries the table and the range it belongs
      // to, along with an id of the same length as the record ids.
      json::object c = json::parse(*Base64UrlDecode(cursor)).as_object();
      EXPECT_EQ(c.at("table"), "qeva_space_rooms");
      EXPECT_EQ(c.at("from"), 0);
      EXPECT_EQ(c.at("to"), 2);
      EXPECT_EQ(c.at("id").as_string().size(), 15u);
    }
    ++pages;
  } while (!cursor.empty() && pages < 10);
  EXPECT_EQ(pages, 2);
  EXPECT_EQ(ids, (std::vector<std::string>{"a00000000000000", "b00000000000000", "c00000000000000",
                                           "d00000000000000"}));

  // (2, 3] holds only the record written at 3.
  json::object delta = Data(Get(base + "from_version=2&page_size=100&to_version=3", token)).as_object();
  ASSERT_EQ(delta.at("records").as_array().size(), 1u);
  EXPECT_EQ(delta.at("records").as_array().at(0).at("id"), "e00000000000000");

  // The limit itself is still allowed: 2000 is refused with an error naming the parameter, and
  // 1000 is served.
  up.SetPagePolicy({.refuse_above = 1000});
  Fetched refused = Get(base + "from_version=0&page_size=2000&to_version=3", token);
  EXPECT_EQ(refused.status, 400);
  EXPECT_NE(refused.body.find("page_size"), std::string::npos);
  EXPECT_EQ(Get(base + "from_version=0&page_size=1000&to_version=3", token).status, 200);

  // The page size that was refused a moment ago now gets a body of exactly 1 << 16 = 65536 bytes,
  // though the table holds only five small records.
  up.SetPagePolicy({.oversize_above = 1000, .oversize_bytes = 1 << 16});
  EXPECT_EQ(Get(base + "from_version=0&page_size=2000&to_version=3", token).body.size(), 1u << 16);

  // This mode contradicts the rule checked in the walk above: has_more is true although there is
  // no cursor to continue with. It lets a client be tested against a page that promises more but
  // gives no way on.
  up.SetPagePolicy({.cursor = CursorMode::kEmpty});
  json::object empty = Data(Get(base + "from_version=0&page_size=1&to_version=3", token)).as_object();
  EXPECT_TRUE(empty.at("has_more").as_bool());
  EXPECT_EQ(empty.at("next_cursor"), "");
}

// A page writes each row's text itself; it must be the text of the row's exported object, byte for
// byte, for every kind of value.
TEST_F(SimUpstream, PageRowsAreTheExportedRowsText) {
  up.AddTable({.name = "qeva_things", .collection_id = "pbc_things00000001"});
  // The numbers sit at the edges: `big` is the largest unsigned 64-bit value and does not fit a
  // signed one, and `min` is the smallest signed one. The last row has nothing but its id.
  up.PutRecordsJson("qeva_things", R"([
    {"id":"a00000000000001","name":"plain","n":42,"neg":-7,"big":18446744073709551615,"min":-9223372036854775808,
     "f":1.5,"yes":true,"no":false,"nothing":null},
    {"id":"a00000000000002","nested":{"a":{"b":[1,{"c":null}]},"e":{}},"list":[[],"x",2.25e10],
     "text":"quote \" backslash \\ tab \t nl \n ctl \u0001 \u00e9 \u4e2d \ud83d\ude00 slash /"},
    {"id":"a00000000000003"}])");
  const std::string body =
      Get("/api/qeva/v1/terminal/tables/qeva_things/records?from_version=0&page_size=10&to_version=1", MachineToken())
          .body;
  const json::array records = json::parse(body).at("data").at("records").as_array();
  ASSERT_EQ(records.size(), 3u);
  for (const auto& r : records) {
    const auto want = up.Record("qeva_things", r.at("id").as_string());
    ASSERT_TRUE(want.has_value());
    // Object equality in Boost.JSON ignores member order and the way a value was spelled, so this
    // check covers the content only.
    EXPECT_EQ(r.as_object(), *want);
    // The search in the raw body catches what equality cannot: member order, escapes and the form
    // in which numbers are printed.
    EXPECT_NE(body.find(json::serialize(*want)), std::string::npos) << json::serialize(*want);
  }
}

TEST_F(SimUpstream, EventStreamGreetsAndPushes) {
  up.AddTable({.name = "qeva_space_rooms"});
  std::string token = MachineToken();
  // `seen` is filled by the reader thread and searched by the test thread, so both hold `mu` while
  // touching it.
  std::string seen;
  std::mutex mu;
  std::condition_variable cv;
  std::thread reader([&] {
    FetchOptions o;
    o.headers = {"Authorization: Bearer " + token, "Accept: text/event-stream"};
    // A piece can end anywhere, even inside an event. Text is therefore gathered in `seen` and the
    // whole of it is searched, not the single piece.
    o.on_data = [&](std::string_view piece) {
      std::lock_guard lock(mu);
      seen.append(piece);
      cv.notify_all();
      return true;
    };
    Fetched f = Fetch(up.BaseURL() + "/api/qeva/v1/terminal/events", o);
    EXPECT_EQ(f.status, 200);
    EXPECT_EQ(f.code, CURLE_OK);  // a clean end of the stream
  });
  // The predicate is tested before waiting, so text that has already arrived is found at once.
  // After 10 seconds the result is false and the test reports a failure instead of hanging.
  auto waitFor = [&](std::string_view text) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return seen.find(text) != std::string::npos; });
  };
  // The checks made while the reader runs are EXPECTs. An ASSERT would return early and destroy a
  // thread that is still joinable, which ends the whole process.
  EXPECT_TRUE(waitFor("\"event_id\":\"connected-1\""));
  // The put comes first because its version is the one the published event has to carry.
  std::int64_t v = up.PutRecordsJson("qeva_space_rooms", R"([{"id":"room00000000001"}])");
  up.PublishChange({"qeva_space_rooms"});
  // The table is enclosed directly by the braces of changed_tables, so the match also proves that
  // no other table is listed. The blank line at the end completes the event.
  EXPECT_TRUE(waitFor("\"changed_tables\":{\"qeva_space_rooms\":" + std::to_string(v) + "}}\n\n"));
  up.PushEventText("event: change\nid: 7\ndata: {}\n\n");
  EXPECT_TRUE(waitFor("id: 7\n"));
  EXPECT_EQ(up.OpenEventStreams(), 1u);
  // The streams must be closed before the join: the reader's `Fetch` returns only when its stream
  // ends.
  up.CloseEventStreams();
  reader.join();
  // This count is a running total, so it is still 1 after the stream has closed, and it shows that
  // the reader connected once.
  EXPECT_EQ(up.EventStreamsAccepted(), 1u);
}

TEST_F(SimUpstream, LoginIssuesVerifiableTokensAndRefreshRotates) {
  up.AddTable({.name = "sys_auth_users"});
  // The record supplies the epoch of 3 that the token must claim, and the account below is tied to
  // it by user id.
  up.PutRecordsJson("sys_auth_users",
                    R"([{"id":"user00000000001","users_username":"alice","users_status":"active","users_auth_epoch":3}])");
  up.AddAccount({.username = "alice", .password = "alice-pass-1", .user_id = "user00000000001"});
  std::string token = MachineToken();
  const std::vector<std::string> json_ct = {"Authorization: Bearer " + token, "Content-Type: application/json"};

  // The machine token is valid here, so the 401 is about the password.
  EXPECT_EQ(Post("/api/qeva/v1/terminal/auth/password", json_ct, R"({"username":"alice","password":"nope"})").status,
            401);
  Fetched ok = Post("/api/qeva/v1/terminal/auth/password", json_ct,
                    R"({"username":"alice","password":"alice-pass-1","remember_login":true})");
  ASSERT_EQ(ok.status, 200) << ok.body;
  json::object result = Data(ok).as_object();
  std::string access(result.at("access_token").as_string());

  // The token verifies against the served key set and carries the manifest's issuer and terminal.
  json::object jwks = json::parse(Get("/api/qeva/v1/terminal/auth/jwks", token).body).as_object();
  const json::object& key = jwks.at("keys").as_array().at(0).as_object();
  // A token has the form header.payload.signature, and the signature covers everything before the
  // last dot. For "hh.ppp.s" the dots are at 2 and 6, so the payload starts at 3 and is 6 - 2 - 1
  // = 3 characters long.
  auto dot2 = access.rfind('.');
  auto dot1 = access.find('.');
  ASSERT_TRUE(VerifyEd25519(*Base64UrlDecode(key.at("x").as_string()), access.substr(0, dot2),
                            *Base64UrlDecode(access.substr(dot2 + 1))));
  json::object header = json::parse(*Base64UrlDecode(access.substr(0, dot1))).as_object();
  EXPECT_EQ(header.at("alg"), "EdDSA");
  // The kid in the header picks the key from the served set, so the two have to agree.
  EXPECT_EQ(header.at("kid"), key.at("kid"));
  json::object claims = json::parse(*Base64UrlDecode(access.substr(dot1 + 1, dot2 - dot1 - 1))).as_object();
  EXPECT_EQ(claims.at("iss"), json::value(up.GetIdentity().token_issuer));
  EXPECT_EQ(claims.at("terminal_id"), json::value(up.GetIdentity().terminal_id));
  EXPECT_EQ(claims.at("sub"), "user00000000001");
  EXPECT_EQ(claims.at("aud"), json::value(up.GetIdentity().app_code));
  EXPECT_EQ(claims.at("jti"), result.at("jti"));
  EXPECT_EQ(claims.at("auth_epoch"), 3);
  // The users table received a single put, which makes its version 1.
  EXPECT_EQ(claims.at("authz_versions").at("sys_auth_users"), 1);

  std::string upstream(result.at("upstream_token").as_string());
  // The roles of the headers change here: the user's upstream token takes the Authorization header
  // and the machine token moves to a header of its own.
  const std::vector<std::string> refresh_headers = {"Authorization: Bearer " + upstream,
                                                    "X-QEVA-Terminal-Token: " + token,
                                                    "X-QEVA-Source: " + up.GetIdentity().app_code};
  Fetched again = Post("/api/qeva/v1/terminal/auth/refresh", refresh_headers, "");
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_NE(Data(again).at("upstream_token"), result.at("upstream_token"));
  // Repeats the very same request. The first refresh used up the old upstream token, so it is now
  // refused.
  EXPECT_EQ(Post("/api/qeva/v1/terminal/auth/refresh", refresh_headers, "").status, 401);
}

TEST_F(SimUpstream, RecordWritesTakeJsonAndFormBodies) {
  up.AddTable({.name = "qeva_space_rooms", .collection_id = "pbc_rooms0000001"});
  const std::string token = MachineToken();
  // Issued directly by the server object, so this test needs no account, user record or login.
  const std::string user = up.IssueUpstreamToken("user00000000001", up.GetIdentity().app_code);
  const std::string path = "/api/qeva/v1/terminal/collections/qeva_space_rooms/records";
  struct Case {
    const char* name;
    std::string type;
    std::string body;
    std::string want;  // members of the created record
    std::string file;  // a stored file's name and bytes, "name=bytes"
  };
  // In the form body, "+" stands for a space, and a name sent twice becomes a list:
  // tags=a&tags=b+c gives ["a","b c"]. The multipart case quotes its boundary in the header and
  // has no line break after the closing one. Its file part stores the file name in the record and
  // the bytes separately.
  const Case cases[] = {
      {"json", "application/json", R"({"rooms_no":"101"})", R"({"rooms_no":"101"})", ""},
      {"url-encoded, a name sent twice", "application/x-www-form-urlencoded", "rooms_no=102&tags=a&tags=b+c",
       R"({"rooms_no":"102","tags":["a","b c"]})", ""},
      {"multipart with a file", "multipart/form-data; boundary=\"xx\"",
       "--xx\r\nContent-Disposition: form-data; name=\"rooms_no\"\r\n\r\n103\r\n"
       "--xx\r\nContent-Disposition: form-data; name=\"plan\"; filename=\"plan.png\"\r\n\r\nPNG\r\n--xx--",
       R"({"rooms_no":"103","plan":"plan.png"})", "plan.png=PNG"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fetched f = Post(path, {"Authorization: Bearer " + user, "X-QEVA-Terminal-Token: " + token, "Content-Type: " + c.type},
                     c.body);
    ASSERT_EQ(f.status, 201) << f.body;
    const json::object rec = Data(f).as_object();
    const json::value want = json::parse(c.want);
    // Compares the listed members only, because the created record also has others, such as its
    // id.
    for (const auto& m : want.as_object()) EXPECT_EQ(rec.at(m.key()), m.value()) << m.key();
    if (c.file.empty()) continue;
    bool stored = false;
    for (const auto& file : up.Files()) {
      // Stored files are filed under the collection's id, not its name, and under the id of the
      // record just created.
      stored = stored || (file.collection == "pbc_rooms0000001" && file.record_id == rec.at("id").as_string() &&
                          file.name + "=" + file.bytes == c.file);
    }
    EXPECT_TRUE(stored);
  }
  // The body opens a part but has neither the blank line that ends the part's headers nor a
  // closing boundary.
  Fetched bad = Post(path, {"Authorization: Bearer " + user, "X-QEVA-Terminal-Token: " + token,
                            "Content-Type: multipart/form-data; boundary=xx"},
                     "--xx\r\nno end");
  EXPECT_EQ(bad.status, 400);
}

TEST_F(SimUpstream, FaultsApplyInOrderAndTheLogKeepsWhatArrived) {
  std::string token = MachineToken();
  // The last argument limits the fault to one request, so the second call gets the normal answer.
  up.Fail(Endpoint::kManifest, 503, R"({"error":"busy"})", 1);
  EXPECT_EQ(Get("/api/qeva/v1/terminal/manifest", token).status, 503);
  EXPECT_EQ(Get("/api/qeva/v1/terminal/manifest", token).status, 200);

  FaultRule cut;
  cut.endpoint = Endpoint::kVersions;
  cut.times = 1;
  cut.fault.drop_after = 5;
  up.AddFault(cut);
  // A dropped connection is a transfer error, not an HTTP status, so the curl result is what gets
  // checked.
  EXPECT_NE(Get("/api/qeva/v1/terminal/versions", token).code, CURLE_OK);

  // The gate has to be in place before the thread sends its request, or the request could pass
  // through unheld.
  auto gate = up.Hold(Endpoint::kSchema);
  Fetched held;
  std::thread t([&] { held = Get("/api/qeva/v1/terminal/schema", token); });
  ASSERT_TRUE(gate->WaitArrived(1));
  // The thread assigns `held` only once `Get` returns, which cannot happen before the release, so
  // the status is still its initial 0.
  EXPECT_EQ(held.status, 0);  // still held
  gate->Release();
  t.join();
  EXPECT_EQ(held.status, 200);

  FetchOptions o;
  // The semicolon form is how libcurl sends a header with an empty value; a name with a bare colon
  // would drop the header.
  o.headers = {"Authorization: Bearer " + token, "X-QEVA-Source;", "X-Request-ID: r-1"};
  // No table "a/b" was added, and the answer is ignored: the request is logged either way. The log
  // offers both forms, the decoded path parameter and the target exactly as sent.
  Fetch(up.BaseURL() + "/api/qeva/v1/terminal/tables/a%2Fb/records?from_version=0&page_size=1&to_version=0", o);
  std::vector<Request> pages = up.RequestsTo(Endpoint::kPage);
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].params.at("table"), "a/b");
  EXPECT_EQ(pages[0].target, "/api/qeva/v1/terminal/tables/a%2Fb/records?from_version=0&page_size=1&to_version=0");
  EXPECT_EQ(pages[0].QueryKeys(), (std::vector<std::string>{"from_version", "page_size", "to_version"}));
  EXPECT_EQ(pages[0].HeaderValue("X-QEVA-Source"), "");  // sent empty, and so visible as empty
  EXPECT_EQ(pages[0].HeaderValue("X-Request-ID"), "r-1");
  // A header that was not sent has no value at all, which differs from the empty string above.
  EXPECT_FALSE(pages[0].HeaderValue("Idempotency-Key").has_value());
}

}  // namespace
}  // namespace slot::sim
