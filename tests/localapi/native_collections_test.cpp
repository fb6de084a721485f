/*
 * Sends requests for collections, records and files through the router in process and checks the
 * replies together with what they leave in the database. The base fixture prepares one store with
 * an active and a retired mirrored table and a manifest, then builds the server rig over it. Local
 * plants collections directly in the store, while Call goes through HTTP with a token for the
 * chosen app, whose namespace decides what it may see or change. Refusals go through one helper
 * that fixes their exact shape. Later fixtures add a readable terms table, bulk records, related
 * records and stored files.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kiln/db/collections.h"
#include "kiln/db/filesystem.h"
#include "kiln/db/records.h"
#include "localapi/login_harness.h"
#include "localapi/native.h"
#include "localapi/store_mirror.h"
#include "localapi/store_site.h"

namespace slot::localapi {
namespace {

namespace json = boost::json;
using kiln::http::InProcessReply;

// The terminal's own app "qeva_terminal" is unlisted and uses the configured prefix "tav3_", which
// begins the shared namespace "tav3_shared_" of the app "crm". "notes" owns "notes_"; "spa" owns
// "misc_", which the spa store's own "misc_spa_" tables share their first letters with.
constexpr std::string_view kManifest = R"({
  "protocol_version": "terminal.v3", "app_code": "qeva_terminal",
  "consumer_apps": [
    {"app_code": "crm", "app_id": "a1", "local_prefix": "tav3_shared_", "storage_namespace": "crm"},
    {"app_code": "notes", "app_id": "a2", "local_prefix": "notes_"},
    {"app_code": "spa", "app_id": "a3", "local_prefix": "misc_"}
  ],
  "storage_namespaces": [{
    "id": "crm", "prefix": "tav3_shared_", "members": ["crm"],
    "policies": [{"collection": "tav3_shared_contacts", "owner_app": "crm", "scope_type": "user",
                  "user_field": "contacts_user", "reader_apps": ["crm"], "writer_apps": ["crm"],
                  "schema_version": "1"}]
  }]
})";

constexpr std::string_view kOwnApp = "qeva_terminal";

// Every refusal of the native API: exactly `code`, `message` and `data`, with the status as code.
void ExpectNativeError(const InProcessReply& r, int status, std::string_view message, std::string_view detail = {}) {
  EXPECT_EQ(r.status, status) << r.body;
  const json::value v = r.JSON();
  // A failed ASSERT leaves just this helper; the test that called it goes on.
  ASSERT_TRUE(v.is_object()) << r.body;
  const json::object& o = v.get_object();
  // Exactly three members: a further one, or an error in the framework's shape, fails here.
  EXPECT_EQ(o.size(), 3u) << r.body;
  ASSERT_TRUE(o.contains("code") && o.contains("message") && o.contains("data")) << r.body;
  EXPECT_EQ(o.at("code"), json::value(status));
  EXPECT_EQ(o.at("message"), json::value(message));
  ASSERT_TRUE(o.at("data").is_object());
  const json::object& data = o.at("data").get_object();
  // Without a detail, data has to be an empty object. With one, say "schema", data holds that
  // single member as a text; the wording of the text is left open.
  if (detail.empty()) {
    EXPECT_TRUE(data.empty()) << r.body;
  } else {
    EXPECT_EQ(data.size(), 1u) << r.body;
    EXPECT_TRUE(data.contains(detail) && data.at(detail).is_string()) << r.body;
  }
}

// Keeps the order of the reply, so comparing with a list of names also checks the sorting. A reply
// that is no list gives no names, the same as an empty list, so the status has to be checked where
// the difference matters.
std::vector<std::string> ItemNames(const InProcessReply& r) {
  std::vector<std::string> out;
  const json::value v = r.JSON();
  if (!v.is_object() || !v.get_object().contains("items")) return out;
  for (const auto& item : v.at("items").as_array()) out.emplace_back(item.at("name").as_string());
  return out;
}

// Fixture for the whole native API. Collections, records and the manifest live in site_ and
// outlast a restart of the rig; each test gets a fixture object of its own.
class NativeTest : public ::testing::Test {
 protected:
  void SetUp() override { Start(4096); }

  // May be called again within a test to change the body limit. The store with its collections is
  // kept, while mirror, rig and sign-ins are made anew.
  void Start(std::int64_t maxBody) {
    // The rig was given a plain pointer to mirror_, which is replaced below, so it has to go
    // first.
    rig_.reset();
    // The tokens came from sign-ins at the old rig; Token signs in again on demand.
    tokens_.clear();
    ASSERT_FALSE(site_.Err()) << site_.Err().Text();
    if (!applied_) {
      // The order counts: the tests address this table as pbc_000000000000 and the next as
      // pbc_000000000001. Further tables come after these two, so that the ids stay as they are.
      site_.Define("qeva_space_rooms", {{"rooms_no", "text"}});
      site_.Define("qeva_old_things", {{"things_name", "text"}});
      DefineMore();
      ASSERT_FALSE(site_.Apply());
      // Has to follow Apply, which makes the row that is updated here.
      SetStatus("qeva_old_things", "retired");
      ASSERT_FALSE(site_.Store().PutMetaJSON("manifest", kManifest));
      // Set last, so that a second Start neither declares the tables again nor puts back a
      // manifest that the test has replaced.
      applied_ = true;
    }
    mirror_ = std::make_unique<StoreMirror>(site_.Store());
    rig_ = std::make_unique<testing::Rig>(maxBody, nullptr, mirror_.get(), &site_.Store(), "tav3_");
  }

  // Further mirrored tables a suite needs, declared before the schema is applied.
  virtual void DefineMore() {}

  void SetStatus(std::string_view table, std::string_view status) {
    // Writes the status straight into the table of synced collections, past the sync. Exactly one
    // row has to change, so a misspelled table name fails the test instead of passing unnoticed.
    auto n = site_.Store()
                 .App()
                 .NewQuery(
                     "UPDATE slot_sync_collections SET slot_sync_collections_status = {:s} "
                     "WHERE slot_sync_collections_name = {:n}")
                 .Bind({{"s", std::string(status)}, {"n", std::string(table)}})
                 .Execute();
    ASSERT_TRUE(n.ok() && *n == 1);
  }

  // A collection made the way any other part of the process makes one.
  void Local(std::string name, std::string fields = "[]") {
    // Goes past the HTTP API and its checks of names and relations, so a test can plant
    // collections that the calling app could not create, such as another app's or a spa table.
    kiln::db::Collection c = kiln::db::Collection::NewBase(name);
    // Decoded over a fresh base collection, so members not mentioned keep their defaults. The text
    // is spliced in as it stands and has to be a JSON array.
    ASSERT_FALSE(kiln::db::DecodeCollectionJSONOver(c, R"({"fields":)" + fields + "}"));
    auto err = kiln::db::SaveCollection(site_.Store().App(), c);
    ASSERT_FALSE(err) << err.Text();
  }

  // Signs in once per app and remembers the token until the next Start. The map has no lock: a
  // test with threads has to fetch its token first, so that the threads merely look it up.
  std::string Token(std::string_view app) {
    auto it = tokens_.find(std::string(app));
    if (it != tokens_.end()) return it->second;
    return tokens_[std::string(app)] = rig_->SignedIn(testing::kUser, false, {}, app);
  }

  // Sends as the terminal's own app unless told otherwise. The content type goes along only with a
  // body, so the calls without one look like plain reads or deletes.
  InProcessReply Call(std::string method, std::string target, std::string_view app = kOwnApp, std::string body = {}) {
    std::vector<std::pair<std::string, std::string>> headers{{"Authorization", "Bearer " + Token(app)}};
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    return rig_->Do(std::move(method), std::move(target), std::move(body), std::move(headers));
  }

  // Every schema object of the database, as text.
  std::string Schema() {
    // Sorted by type and name, so two snapshots can be compared as text to show that a refused
    // request changed no table, index or trigger. SQLite keeps no statement for the indexes it
    // makes itself; coalesce turns that null into an empty text.
    std::string out;
    auto rows = site_.Store()
                    .App()
                    .NewQuery(
                        "SELECT type, name, tbl_name, coalesce(sql, '') AS sql FROM sqlite_master "
                        "ORDER BY type, name")
                    .All();
    EXPECT_TRUE(rows.ok());
    if (!rows.ok()) return out;
    for (const auto& r : *rows) out += r.Text("type") + "|" + r.Text("name") + "|" + r.Text("sql") + "\n";
    return out;
  }

  // Empty when there is no such collection. Put into a path, an empty id would address the
  // collection root, so a name has to be planted before its id is taken.
  std::string IdOf(std::string_view name) {
    auto c = kiln::db::FindCollectionByNameOrId(site_.Store().App(), name);
    return c.ok() ? (*c)->id : std::string();
  }

  bool Exists(std::string_view name) { return kiln::db::FindCollectionByNameOrId(site_.Store().App(), name).ok(); }

  // Members are destroyed in reverse order, so the rig goes before the mirror and the store it
  // points to. Keep the store first.
  testing::StoreSite site_;
  bool applied_ = false;
  std::unique_ptr<StoreMirror> mirror_;
  std::unique_ptr<testing::Rig> rig_;
  std::map<std::string, std::string> tokens_;
};

// Checks how a path is cut into segments before a collection or record is looked up. Slashes at
// the end are dropped, while an empty segment in the middle makes the route unknown.
TEST_F(NativeTest, NativeEntry) {
  Local("tav3_notes");
  struct Case {
    const char* name;
    std::string method;
    std::string target;
    int status;
    std::string message;  // empty for a reply that is not a refusal
  };
  const std::string notFound(kNativeNotFound);
  const std::string collectionNotFound(kNativeCollectionNotFound);
  // The two 404 messages tell how far a request got. "tav3_notes%2Frecords" is one segment, hence
  // a collection name that does not exist; "tav3_notes//records" is no route at all.
  const Case cases[] = {
      {"root", "GET", "/api/collections", 200, ""},
      {"root, trailing slashes", "GET", "/api/collections///", 200, ""},
      {"definition, trailing slash", "GET", "/api/collections/tav3_notes/", 200, ""},
      {"definition after a double slash", "GET", "/api/collections//tav3_notes", 200, ""},
      // An escaped "/" stays inside its segment: these name collections, and none has such a name.
      {"escaped slash", "GET", "/api/collections/tav3_notes%2Fx", 404, collectionNotFound},
      {"escaped slash before records", "GET", "/api/collections/tav3_notes%2Frecords", 404, collectionNotFound},
      {"escaped slash in a record id", "GET", "/api/collections/tav3_notes/records/a%2Fb", 404, notFound},
      {"empty middle segment", "GET", "/api/collections/tav3_notes//records", 404, notFound},
      {"records", "GET", "/api/collections/tav3_notes/records", 200, ""},
      {"records, trailing slash", "POST", "/api/collections/tav3_notes/records/", 200, ""},
      {"one record", "PATCH", "/api/collections/tav3_notes/records/r1", 404, notFound},
      {"four segments", "GET", "/api/collections/tav3_notes/records/r1/x", 404, notFound},
      {"password login", "POST", "/api/collections/tav3_notes/auth-with-password", 404, notFound},
      {"import", "PUT", "/api/collections/import/x", 404, notFound},
      {"truncate", "DELETE", "/api/collections/tav3_notes/truncate", 404, notFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const InProcessReply r = Call(c.method, c.target);
    if (c.message.empty()) {
      EXPECT_EQ(r.status, c.status) << r.body;
    } else {
      ExpectNativeError(r, c.status, c.message);
    }
  }
}

TEST_F(NativeTest, Credentials) {
  const std::string path = "/api/collections";
  ExpectNativeError(rig_->Do("GET", path), 401, kNativeAuthRequired);
  ExpectNativeError(rig_->Do("GET", path, "", {{"Authorization", "Bearer nope"}}), 401, kNativeAuthRequired);
  const std::string token = Token(kOwnApp);
  // The token is valid here, so the refusal comes from the scheme word alone, which has to be
  // spelled "Bearer".
  ExpectNativeError(rig_->Do("GET", path, "", {{"Authorization", "bearer " + token}}), 401, kNativeAuthRequired);

  rig_->verifier.unavailable = true;
  ExpectNativeError(Call("GET", path), 503, kNativeAuthUnavailable);
  // A verifier that is simply unavailable starts nothing at the replica. A table lagging behind,
  // tested next, gives the same 503 but triggers the replica once.
  EXPECT_EQ(rig_->replica.triggers.load(), 0);
  rig_->verifier.unavailable = false;

  rig_->verifier.laggingTable = "sys_auth_users";
  ExpectNativeError(Call("GET", path), 503, kNativeAuthUnavailable);
  EXPECT_EQ(rig_->replica.triggers.load(), 1);
  rig_->verifier.laggingTable.clear();
  // The same remembered token passes again once the lag is gone, so the 503 did not spend it.
  EXPECT_EQ(Call("GET", path).status, 200);
}

TEST_F(NativeTest, BodyLimits) {
  // Builds the request by hand because Call cannot leave the length undeclared or declare one that
  // differs from the body.
  auto send = [&](std::string body, bool undeclared, std::string declared = {}) {
    kiln::http::InProcessRequest r;
    r.method = "POST";
    r.target = "/api/collections";
    r.headers = {{"Authorization", "Bearer " + Token(kOwnApp)}, {"Content-Type", "application/json"}};
    if (!declared.empty()) r.headers.emplace_back("Content-Length", declared);
    r.body = std::move(body);
    r.undeclared_length = undeclared;
    return kiln::http::ServeInProcess(rig_->router, r);
  };
  // Padded to exactly the limit of 4096 bytes: accepted, with or without a declared length.
  auto padded = [](std::string name, size_t size) {
    std::string body = R"({"name":")" + name + R"("})";
    // Blanks go in before the closing brace, so the JSON stays valid at whatever size is asked.
    // {"name":"tav3_exact"} has 21 bytes and gets 4075 blanks to reach 4096. The size must not be
    // below the bare body's, or the unsigned difference wraps around.
    body.insert(body.size() - 1, size - body.size(), ' ');
    return body;
  };
  EXPECT_EQ(send(padded("tav3_exact", 4096), false).status, 200);
  EXPECT_EQ(send(padded("tav3_exact_unsized", 4096), true).status, 200);
  // One byte more: the declared length and the unsized read both get one native 413.
  ExpectNativeError(send(padded("tav3_over", 4097), false), 413, kNativeTooLarge);
  ExpectNativeError(send(padded("tav3_over_unsized", 4097), true), 413, kNativeTooLarge);
  // A body cut off at the limit must not be taken for a shorter definition: neither name may
  // exist.
  EXPECT_FALSE(Exists("tav3_over"));
  EXPECT_FALSE(Exists("tav3_over_unsized"));
  // A declared length above the framework's own limit is the framework's refusal, in its shape.
  const InProcessReply framework = send("", false, "33554433");
  EXPECT_EQ(framework.status, 413);
  ASSERT_TRUE(framework.JSON().is_object());
  EXPECT_TRUE(framework.JSON().get_object().contains("status")) << framework.body;
  // The member "status" marks the framework's error and "code" the native one; this is how the
  // test knows which side refused.
  EXPECT_FALSE(framework.JSON().get_object().contains("code")) << framework.body;

  // With the default limit above the framework's, an unsized body past the framework's limit
  // fails the read: the native 413, and nothing is created.
  Start(41943040);
  // 33554433 is one byte over 32 MiB and well below the 40 MiB given to Start, so the rig's own
  // limit cannot be what stops this body.
  ExpectNativeError(send(padded("tav3_huge", 33554433), true), 413, kNativeTooLarge);
  // Exactly the rig's limit, which alone would let it pass. Since the length is declared, the
  // framework refuses it before the native code sees it, and the reply has the framework's shape.
  const InProcessReply declared = send("", false, "41943040");
  EXPECT_EQ(declared.status, 413);
  EXPECT_TRUE(declared.JSON().get_object().contains("status")) << declared.body;
  EXPECT_FALSE(Exists("tav3_huge"));
}

// Covers listing and creating at the collection root. What an app sees is the active mirrored
// tables together with the collections of its own namespace.
TEST_F(NativeTest, CollectionRoot) {
  Local("tav3_notes");
  // Begins with the letters of the prefix but lacks its underscore, so it belongs to no listed
  // app's prefix and must not show up in a list.
  Local("tav3notes");
  Local("tav3_shared_contacts", R"([{"name":"contacts_user","type":"text"}])");
  // Lies in the shared namespace without a policy, so even its member app does not get it listed.
  Local("tav3_shared_hidden");
  Local("misc_spa_ledger");
  Local("misc_kept");
  struct Case {
    const char* name;
    std::string method;
    std::string app;
    std::string body;
    int status;
    std::string message;
    std::vector<std::string> items;  // for a list
  };
  // The own app's list leaves out tav3_shared_contacts, although the name begins with "tav3_",
  // because it lies in the storage namespace of another app. For a shared consumer even PUT
  // answers 403, not 405: the refusal of schema changes comes before the check of the method.
  const Case cases[] = {
      {"own app", "GET", "qeva_terminal", "", 200, "", {"qeva_space_rooms", "tav3_notes"}},
      {"shared consumer", "GET", "crm", "", 200, "", {"qeva_space_rooms", "tav3_shared_contacts"}},
      {"spa tables never local", "GET", "spa", "", 200, "", {"misc_kept", "qeva_space_rooms"}},
      {"no namespace", "GET", "stranger", "", 403, std::string(kNativeNoNamespace), {}},
      {"no namespace, create", "POST", "stranger", R"({"name":"tav3_x"})", 403, std::string(kNativeNoNamespace), {}},
      {"shared consumer create",
       "POST",
       "crm",
       R"({"name":"tav3_shared_x"})",
       403,
       std::string(kNativeSharedSchema),
       {}},
      {"shared consumer, any other method", "PUT", "crm", "", 403, std::string(kNativeSharedSchema), {}},
      {"other method", "PUT", "qeva_terminal", "", 405, "Method not allowed.", {}},
      {"not JSON",
       "POST",
       "qeva_terminal",
       "name=tav3_x",
       400,
       "Local collection name must use the configured prefix.",
       {}},
      {"name not a text",
       "POST",
       "qeva_terminal",
       R"({"name":5})",
       400,
       "Local collection name must use the configured prefix.",
       {}},
      {"outside the prefix",
       "POST",
       "qeva_terminal",
       R"({"name":"notes_x"})",
       400,
       "Local collection name must use the configured prefix.",
       {}},
      {"spa table",
       "POST",
       "spa",
       R"({"name":"misc_spa_jobs"})",
       400,
       "Local collection name must use the configured prefix.",
       {}},
      {"auth type",
       "POST",
       "qeva_terminal",
       R"({"name":"tav3_x","type":"auth"})",
       400,
       "Only base collections can be created locally.",
       {}},
      {"view type",
       "POST",
       "qeva_terminal",
       R"({"name":"tav3_x","type":"view"})",
       400,
       "Only base collections can be created locally.",
       {}},
      {"inside a storage namespace",
       "POST",
       "qeva_terminal",
       R"({"name":"tav3_shared_contacts2"})",
       403,
       std::string(kNativeSharedSchema),
       {}},
      {"taken", "POST", "qeva_terminal", R"({"name":"tav3_notes"})", 400, "Collection already exists.", {}},
      {"taken in another case",
       "POST",
       "qeva_terminal",
       R"({"name":"tav3_NOTES"})",
       400,
       "Collection already exists.",
       {}},
      {"undecodable definition",
       "POST",
       "qeva_terminal",
       R"({"name":"tav3_x","fields":[{"name":"a","type":"nope"}]})",
       400,
       "Invalid collection definition.",
       {}},
      {"relation to nothing",
       "POST",
       "qeva_terminal",
       R"({"name":"tav3_x","fields":[{"name":"ref","type":"relation","collectionId":"pbc_missing"}]})",
       400,
       "Relation ref target does not exist",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const InProcessReply r = Call(c.method, "/api/collections", c.app, c.body);
    // An empty message marks the rows that expect a list; the others end with the refusal check.
    if (!c.message.empty()) {
      // Of the refusals in this table only the undecodable definition carries its reason in data.
      const bool schema = c.message == "Invalid collection definition.";
      ExpectNativeError(r, c.status, c.message, schema ? "schema" : "");
      continue;
    }
    ASSERT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(ItemNames(r), c.items);
    const json::object body = r.JSON().as_object();
    const auto n = static_cast<std::int64_t>(c.items.size());
    // The list is one single page: two items give perPage 2, totalItems 2 and totalPages 1. The
    // items are taken from the reply itself, as their names were compared above.
    EXPECT_EQ(
        body,
        (json::object{{"page", 1}, {"perPage", n}, {"totalItems", n}, {"totalPages", 1}, {"items", body.at("items")}}));
  }
  // Several rows tried this name and were refused at different checks; none may have left a
  // collection behind.
  EXPECT_FALSE(Exists("tav3_x"));
  EXPECT_FALSE(Exists("tav3_shared_contacts2"));
}

TEST_F(NativeTest, EmptyList) {
  // With the one active mirrored table retired and no "notes_" collection planted, nothing is left
  // for this app to see.
  SetStatus("qeva_space_rooms", "retired");
  const InProcessReply r = Call("GET", "/api/collections/", "notes");
  ASSERT_EQ(r.status, 200) << r.body;
  // An empty list of collections still has totalPages 1 with perPage 0. The list of records
  // differs: without records its totalPages is 0.
  EXPECT_EQ(r.JSON(), json::parse(R"({"page":1,"perPage":0,"totalItems":0,"totalPages":1,"items":[]})"));
  // The reply picker applies to the list as to any other reply.
  const InProcessReply picked = Call("GET", "/api/collections?fields=totalItems,totalPages", "notes");
  EXPECT_EQ(picked.JSON(), json::parse(R"({"totalItems":0,"totalPages":1})"));
}

TEST_F(NativeTest, CreateForcesItsOwnMembers) {
  // The body also asks for an id, two rules and the system flag, which a create does not take
  // over, and for fields and an index, which it does. The literal carries the delimiter j because
  // the index statement ends in a parenthesis and a quote, which would close a plain raw string.
  const InProcessReply r = Call("POST", "/api/collections", kOwnApp,
                                R"j({"name":"tav3_made","id":"pbc_chosen000001","listRule":"","viewRule":"1=1",
                                    "system":true,"fields":[{"name":"title","type":"text"}],
                                    "indexes":["CREATE INDEX idx_made_title ON tav3_made (title)"]})j");
  ASSERT_EQ(r.status, 200) << r.body;
  const json::object c = r.JSON().as_object();
  // The id is chosen by the server, whatever the body asks for.
  EXPECT_NE(c.at("id"), json::value("pbc_chosen000001"));
  EXPECT_EQ(c.at("name"), json::value("tav3_made"));
  EXPECT_EQ(c.at("type"), json::value("base"));
  EXPECT_EQ(c.at("system"), json::value(false));
  for (const char* rule : {"listRule", "viewRule", "createRule", "updateRule", "deleteRule"}) {
    EXPECT_TRUE(c.at(rule).is_null()) << rule;
  }
  auto stored = kiln::db::FindCollectionByNameOrId(site_.Store().App(), "tav3_made");
  ASSERT_TRUE(stored.ok());
  // The reply has to equal the stored definition, so it is no echo of the request.
  EXPECT_EQ(json::value((*stored)->ToJSON()), r.JSON());
  // Looks in the database itself: the index has to exist there, not just in the definition.
  EXPECT_NE(Schema().find("idx_made_title"), std::string::npos);

  // Without a type the collection is a base one.
  EXPECT_EQ(Call("POST", "/api/collections", kOwnApp, R"({"name":"tav3_untyped"})").status, 200);
}

// Covers reading, changing and deleting one collection, addressed by name or by id. The caller's
// namespace is applied the same way for both, so an id does not open another app's collection.
TEST_F(NativeTest, CollectionDefinition) {
  Local("tav3_notes", R"([{"name":"title","type":"text"}])");
  Local("tav3_other");
  Local("notes_foreign");
  Local("tav3_shared_contacts", R"([{"name":"contacts_user","type":"text"}])");
  Local("tav3_shared_hidden");
  Local("misc_spa_ledger");
  Local("misc_kept");
  // A row that no longer decodes still marks its table as mirrored, and not active.
  Local("tav3_damaged");
  // Written by hand because the policy is no JSON. The row says "active", yet a read answers 410
  // as for a retired table and a change is refused as for a mirrored one: the name must not fall
  // back to being an ordinary local collection.
  ASSERT_TRUE(site_.Store()
                  .App()
                  .NewQuery("INSERT INTO slot_sync_collections (id, slot_sync_collections_name, "
                            "slot_sync_collections_collection_id, slot_sync_collections_schema_sha256, "
                            "slot_sync_collections_policy_sha256, slot_sync_collections_status, "
                            "slot_sync_collections_policy) VALUES ('damaged00000001', 'tav3_damaged', "
                            "'pbc_damaged', '', '', 'active', '{not json')")
                  .Execute()
                  .ok());
  struct Case {
    const char* name;
    std::string method;
    std::string target;
    std::string app;
    std::string body;
    int status;
    std::string message;
  };
  const std::string notFound(kNativeCollectionNotFound);
  const std::string invalidUpdate = "Invalid local collection update.";
  // Pairs of rows show the order of the checks. A shared consumer's change to tav3_missing gives
  // 403 and not 404, so the schema refusal precedes the lookup. A rename to tav3_shared_notes
  // keeps the prefix and still gets 403, as the new name falls into a storage namespace.
  const Case cases[] = {
      {"local", "GET", "tav3_notes", "qeva_terminal", "", 200, ""},
      {"local, found ignoring case", "GET", "TAV3_NOTES", "qeva_terminal", "", 200, ""},
      {"local, by id", "GET", IdOf("tav3_notes"), "qeva_terminal", "", 200, ""},
      {"another app's, by id", "GET", IdOf("notes_foreign"), "qeva_terminal", "", 404, notFound},
      {"active mirrored, by id", "GET", "pbc_000000000000", "notes", "", 200, ""},
      {"retired mirrored, by id", "GET", "pbc_000000000001", "notes", "", 410, "The QEVA collection is retired."},
      {"active mirrored", "GET", "qeva_space_rooms", "qeva_terminal", "", 200, ""},
      {"active mirrored, any case", "GET", "QEVA_Space_Rooms", "notes", "", 200, ""},
      {"retired mirrored", "GET", "qeva_old_things", "qeva_terminal", "", 410, "The QEVA collection is retired."},
      {"damaged synced row", "GET", "tav3_damaged", "qeva_terminal", "", 410, "The QEVA collection is retired."},
      {"damaged synced row, change", "PATCH", "tav3_damaged", "qeva_terminal", "{}", 403,
       "QEVA collection schema is managed by QEVA."},
      {"missing", "GET", "tav3_missing", "qeva_terminal", "", 404, notFound},
      {"another app's", "GET", "notes_foreign", "qeva_terminal", "", 404, notFound},
      {"spa table", "GET", "misc_spa_ledger", "spa", "", 404, notFound},
      {"spa table, delete", "DELETE", "misc_spa_ledger", "spa", "", 404, notFound},
      {"shared, granted", "GET", "tav3_shared_contacts", "crm", "", 200, ""},
      {"shared, no policy", "GET", "tav3_shared_hidden", "crm", "", 404, notFound},
      {"shared, not a member", "GET", "tav3_shared_contacts", "qeva_terminal", "", 404, notFound},
      {"shared consumer, change before lookup", "PATCH", "tav3_missing", "crm", "{}", 403,
       std::string(kNativeSharedSchema)},
      {"shared consumer, delete", "DELETE", "tav3_shared_contacts", "crm", "", 403, std::string(kNativeSharedSchema)},
      {"no namespace", "GET", "qeva_space_rooms", "stranger", "", 403, std::string(kNativeNoNamespace)},
      {"mirrored, change", "PATCH", "qeva_space_rooms", "qeva_terminal", "{}", 403,
       "QEVA collection schema is managed by QEVA."},
      {"mirrored, delete", "DELETE", "QEVA_SPACE_ROOMS", "qeva_terminal", "", 403,
       "QEVA collection cannot be deleted locally."},
      {"other method", "PUT", "tav3_notes", "qeva_terminal", "", 405, "Method not allowed."},
      {"undecodable update", "PATCH", "tav3_notes", "qeva_terminal", "[1]", 400, invalidUpdate},
      {"id changed", "PATCH", "tav3_notes", "qeva_terminal", R"({"id":"pbc_other00000001"})", 400, invalidUpdate},
      {"type changed", "PATCH", "tav3_notes", "qeva_terminal", R"({"type":"view"})", 400, invalidUpdate},
      {"renamed outside the prefix", "PATCH", "tav3_notes", "qeva_terminal", R"({"name":"notes_mine"})", 400,
       invalidUpdate},
      {"renamed to a spa table", "PATCH", "misc_kept", "spa", R"({"name":"misc_spa_mine"})", 400, invalidUpdate},
      {"renamed into a storage namespace", "PATCH", "tav3_notes", "qeva_terminal", R"({"name":"tav3_shared_notes"})",
       403, std::string(kNativeSharedSchema)},
      {"renamed onto a taken name", "PATCH", "tav3_notes", "qeva_terminal", R"({"name":"tav3_other"})", 400,
       "Failed to update collection."},
      {"relation to a retired mirror", "PATCH", "tav3_notes", "qeva_terminal",
       R"({"fields":[{"name":"title","type":"text"},{"name":"thing","type":"relation","collectionId":"pbc_000000000001"}]})",
       400, "Relation thing may only reference an active QEVA or local collection"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken anew for each row, because a refusal has to leave tables and indexes exactly as they
    // were just before the request.
    const std::string before = Schema();
    const InProcessReply r = Call(c.method, "/api/collections/" + c.target, c.app, c.body);
    if (c.message.empty()) {
      // The rows that succeed are reads, so there is no change of the schema to look for.
      EXPECT_EQ(r.status, c.status) << r.body;
      continue;
    }
    // A message beginning with "Failed to" comes with the reason under data.schema; the other
    // refusals here have empty data.
    ExpectNativeError(r, c.status, c.message, c.message.starts_with("Failed to") ? "schema" : "");
    EXPECT_EQ(Schema(), before);
  }
}

// One collection goes through rename, system flag, relation and deletion. The steps build on one
// another, so their order has to stay.
TEST_F(NativeTest, ChangeAndDelete) {
  Local("tav3_notes", R"([{"name":"title","type":"text"}])");
  // A rename inside the prefix keeps the collection; the rules stay unset whatever the body says.
  InProcessReply r = Call("PATCH", "/api/collections/tav3_notes", kOwnApp,
                          R"({"name":"tav3_renamed","listRule":"","fields":[{"name":"title","type":"text"},
                              {"name":"body","type":"text"}]})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.JSON().at("name"), json::value("tav3_renamed"));
  EXPECT_TRUE(r.JSON().at("listRule").is_null());
  EXPECT_FALSE(Exists("tav3_notes"));
  // The quoted name as it stands in the table's statement shows that the new field became a
  // column, not just an entry in the definition.
  EXPECT_NE(Schema().find("\"body\""), std::string::npos);

  // The system flag is left as the body makes it, and a system collection cannot be deleted.
  r = Call("PATCH", "/api/collections/tav3_renamed", kOwnApp, R"({"system":true})");
  // A create forces this flag to false, as CreateForcesItsOwnMembers checks; a change takes it
  // from the body.
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.JSON().at("system"), json::value(true));
  ExpectNativeError(Call("DELETE", "/api/collections/tav3_renamed"), 400, "Failed to delete local collection.",
                    "schema");
  // Has to be undone before the deletion further down, which the flag would block.
  r = Call("PATCH", "/api/collections/tav3_renamed", kOwnApp, R"({"system":false})");
  ASSERT_EQ(r.status, 200) << r.body;

  // A relation to an active mirror or to a local collection is kept.
  r = Call("PATCH", "/api/collections/tav3_renamed", kOwnApp,
           R"({"fields":[{"name":"title","type":"text"},
                         {"name":"room","type":"relation","collectionId":"pbc_000000000000"}]})");
  EXPECT_EQ(r.status, 200) << r.body;

  // The name is found ignoring case, for a deletion too. A 204 has no body, so there is nothing to
  // parse here.
  r = Call("DELETE", "/api/collections/TAV3_RENAMED");
  EXPECT_EQ(r.status, 204);
  EXPECT_TRUE(r.body.empty());
  EXPECT_FALSE(Exists("tav3_renamed"));
  // Deleting again finds nothing and answers as for a name that never existed.
  ExpectNativeError(Call("DELETE", "/api/collections/tav3_renamed"), 404, kNativeCollectionNotFound);
}

TEST_F(NativeTest, LocalRelations) {
  Local("tav3_target");
  Local("notes_target");
  struct Case {
    const char* name;
    std::string target;
    std::string want;  // empty: created
  };
  // A retired mirror and another app's collection give the same message, while an id that belongs
  // to nothing gives a different one. Both texts name the field "link", not the collection it
  // points to.
  const Case cases[] = {
      {"local", IdOf("tav3_target"), ""},
      {"active mirror", IdOf("qeva_space_rooms"), ""},
      {"retired mirror", IdOf("qeva_old_things"),
       "Relation link may only reference an active QEVA or local collection"},
      {"another app's", IdOf("notes_target"), "Relation link may only reference an active QEVA or local collection"},
      {"missing", "pbc_nothing0000001", "Relation link target does not exist"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new name for each row, tav3_rel0, tav3_rel1 and so on, because the rows that succeed leave
    // their collection behind and a second create under that name would be refused as taken.
    const std::string name = "tav3_rel" + std::to_string(n++);
    const InProcessReply r = Call("POST", "/api/collections", kOwnApp,
                                  R"({"name":")" + name + R"(","fields":[{"name":"plain","type":"text"},
                 {"name":"link","type":"relation","collectionId":")" +
                                      c.target + R"("}]})");
    if (c.want.empty()) {
      EXPECT_EQ(r.status, 200) << r.body;
    } else {
      ExpectNativeError(r, 400, c.want);
      // The relation is checked before the collection comes to exist, or undone with it: nothing
      // may remain of a refused create.
      EXPECT_FALSE(Exists(name));
    }
  }
}

// Sends definitions whose index statements, names or patterns reach beyond the collection being
// defined or would not hold as SQL, once as a create and once as a change. Each has to be refused
// with the schema untouched.
TEST_F(NativeTest, DefinitionInjection) {
  Local("tav3_notes", R"([{"name":"title","type":"text"}])");
  struct Case {
    const char* name;
    std::string method;
    std::string target;
    std::string body;
    std::string message;
  };
  // The extra text has to begin with its own comma, since it is placed after the fields array:
  // ,"indexes":[...] goes in before the closing brace.
  auto create = [](std::string extra) {
    return R"({"name":"tav3_inj","fields":[{"name":"title","type":"text"}])" + extra + "}";
  };
  auto indexes = [](std::string statement) { return R"({"indexes":[")" + statement + R"("]})"; };
  const std::string createFailed = "Failed to create collection.";
  const std::string updateFailed = "Failed to update collection.";
  // The creates share the name tav3_inj, which works because none of them may succeed; were one
  // accepted, its table would show up in the comparison of schemas. An index may name only the
  // collection's own table and known columns, in a single statement without a WHERE.
  const Case cases[] = {
      {"second statement", "POST", "", create(R"(,"indexes":["CREATE INDEX i1 ON tav3_inj (title); DROP TABLE x"])"),
       createFailed},
      {"index on a state table", "POST", "",
       create(R"j(,"indexes":["CREATE INDEX i1 ON slot_table_states (slot_table_states_table)"])j"), createFailed},
      {"index on a mirror", "POST", "", create(R"j(,"indexes":["CREATE INDEX i1 ON qeva_space_rooms (rooms_no)"])j"),
       createFailed},
      {"partial index", "POST", "", create(R"(,"indexes":["CREATE INDEX i1 ON tav3_inj (title) WHERE title = 'x'"])"),
       createFailed},
      {"trigger", "POST", "",
       create(R"(,"indexes":["CREATE TRIGGER t AFTER INSERT ON tav3_inj BEGIN DELETE FROM tav3_inj; END"])"),
       createFailed},
      {"unknown column", "POST", "", create(R"j(,"indexes":["CREATE INDEX i1 ON tav3_inj (nope)"])j"), createFailed},
      {"quote in the name", "POST", "", R"({"name":"tav3_a\"b"})", createFailed},
      {"blank in the name", "POST", "", R"({"name":"tav3_a b"})", createFailed},
      {"name too long", "POST", "", R"({"name":"tav3_)" + std::string(300, 'a') + R"("})", createFailed},
      {"quote in a field name", "POST", "", R"({"name":"tav3_inj","fields":[{"name":"a\"b","type":"text"}]})",
       createFailed},
      {"reserved field name", "POST", "", R"({"name":"tav3_inj","fields":[{"name":"collectionId","type":"text"}]})",
       createFailed},
      {"bad pattern", "POST", "", R"({"name":"tav3_inj","fields":[{"name":"t","type":"text","pattern":"(a"}]})",
       createFailed},
      {"update: second statement", "PATCH", "/tav3_notes",
       indexes("CREATE INDEX i2 ON tav3_notes (title); DROP TABLE slot_meta"), updateFailed},
      {"update: index on a state table", "PATCH", "/tav3_notes",
       indexes("CREATE INDEX i2 ON slot_table_states (slot_table_states_table)"), updateFailed},
      {"update: partial index", "PATCH", "/tav3_notes",
       indexes("CREATE INDEX i2 ON tav3_notes (title) WHERE lower(title) = 'x'"), updateFailed},
      {"update: rename with a quote", "PATCH", "/tav3_notes", R"({"name":"tav3_\"x"})", updateFailed},
      {"update: undecodable", "PATCH", "/tav3_notes", "{", "Invalid local collection update."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = Schema();
    const InProcessReply r = Call(c.method, "/api/collections" + c.target, kOwnApp, c.body);
    // The last row fails while the body is decoded and has empty data; the others carry a reason
    // under data.schema.
    ExpectNativeError(r, 400, c.message, c.message.starts_with("Failed") ? "schema" : "");
    // Catches a table that was made before its index failed, and a table dropped by a second
    // statement.
    EXPECT_EQ(Schema(), before);
  }
}

TEST_F(NativeTest, ConcurrentCreatesOfOneName) {
  // Fills the token cache before the threads start. They then find the token in the map and do not
  // write to it, which eight threads at once could not do without a lock.
  const std::string token = Token(kOwnApp);
  std::atomic<int> created{0}, refused{0}, other{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      const InProcessReply r = Call("POST", "/api/collections", kOwnApp, R"({"name":"tav3_race"})");
      (r.status == 200 ? created : r.status == 400 ? refused : other)++;
    });
  }
  for (auto& t : threads) t.join();
  // Of eight requests one creates the collection and seven get 400 like an ordinary taken name.
  // The third counter would catch an error from the database, such as a 500 for a lock.
  EXPECT_EQ(created.load(), 1);
  EXPECT_EQ(refused.load(), 7);
  EXPECT_EQ(other.load(), 0);
  auto tables = site_.Store()
                    .App()
                    .NewQuery("SELECT count(*) AS n FROM sqlite_master WHERE type = 'table' AND name = 'tav3_race'")
                    .One();
  ASSERT_TRUE(tables.ok());
  // Counts in the database as well, since the replies alone would not show a second table or one
  // rolled back.
  EXPECT_EQ(tables->Int("n"), 1);
}

// Lists the collections while another thread keeps renaming one of them. A list has to show the
// state before or after a rename, not one in between.
TEST_F(NativeTest, ListsDuringRenames) {
  Local("tav3_left");
  (void)Token(kOwnApp);
  std::atomic<bool> done{false};
  std::thread renamer([&] {
    // Even rounds rename left to right and odd ones back again, so forty rounds end at tav3_left.
    // This thread alone renames, so each PATCH finds its collection and has to return 200.
    for (int i = 0; i < 40; ++i) {
      const bool even = i % 2 == 0;
      const InProcessReply r = Call("PATCH", std::string("/api/collections/") + (even ? "tav3_left" : "tav3_right"),
                                    kOwnApp, even ? R"({"name":"tav3_right"})" : R"({"name":"tav3_left"})");
      EXPECT_EQ(r.status, 200) << r.body;
    }
    done = true;
  });
  int lists = 0;
  // The second condition makes sure that at least one list is checked even when the renames finish
  // before the first request.
  while (!done.load() || lists == 0) {
    const InProcessReply r = Call("GET", "/api/collections");
    ASSERT_EQ(r.status, 200);
    int seen = 0;
    const json::value list = r.JSON();
    for (const auto& item : list.at("items").as_array()) {
      const auto& name = item.at("name").as_string();
      if (name == "tav3_left" || name == "tav3_right") ++seen;
    }
    // Zero would mean that the list missed the collection in the middle of a rename; two would
    // mean that it mixed the states before and after.
    EXPECT_EQ(seen, 1) << r.body;
    ++lists;
  }
  renamer.join();
}

// The manifest is replaced under a running rig and the same token keeps working, so the namespace
// has to be taken from the stored manifest again and not be remembered from the start.
TEST_F(NativeTest, FollowsAReplacedManifest) {
  Local("tav3_notes");
  EXPECT_EQ(ItemNames(Call("GET", "/api/collections")), (std::vector<std::string>{"qeva_space_rooms", "tav3_notes"}));
  // The next manifest gives the terminal's own app a prefix of its own.
  ASSERT_FALSE(site_.Store().PutMetaJSON(
      "manifest",
      R"({"app_code":"qeva_terminal","consumer_apps":[{"app_code":"qeva_terminal","local_prefix":"own_"}]})"));
  // tav3_notes is still in the store but outside the new prefix: it leaves the list and reads as
  // not found, while creating under "own_" works at once.
  EXPECT_EQ(ItemNames(Call("GET", "/api/collections")), (std::vector<std::string>{"qeva_space_rooms"}));
  ExpectNativeError(Call("GET", "/api/collections/tav3_notes"), 404, kNativeCollectionNotFound);
  EXPECT_EQ(Call("POST", "/api/collections", kOwnApp, R"({"name":"own_things"})").status, 200);
  // And an unreadable manifest leaves no namespace at all.
  ASSERT_TRUE(site_.Store().App().NewQuery("DELETE FROM slot_meta").Execute().ok());
  // Without a manifest a list is refused for the lack of a namespace, while a create gets the
  // refusal used for shared schemas.
  ExpectNativeError(Call("GET", "/api/collections"), 403, kNativeNoNamespace);
  ExpectNativeError(Call("POST", "/api/collections", kOwnApp, R"({"name":"own_x"})"), 403, kNativeSharedSchema);
}


// ---- record reads ----

// Terms are readable by every user, so their list shows the archived and deleted filtering alone;
// each term may point at a room, at a login, and hides one field.
class NativeRecordsTest : public NativeTest {
 protected:
  void DefineMore() override {
    site_.Define("sys_auth_users", {{"users_username", "text"}});
    // The last flag of terms_secret marks it hidden: later tests check that it stays out of listed
    // records and cannot be used in a filter.
    site_.Define("qeva_i18n_terms", {{"terms_zh_cn", "text"},
                                     {"terms_status", "text"},
                                     {"terms_deleted_at", "text"},
                                     {"terms_secret", "text", "", false, true},
                                     {"terms_room", "relation", "qeva_space_rooms"},
                                     {"terms_user", "relation", "sys_auth_users"}});
  }

  // Adds `n` records to a local collection, field `field` holding "v0", "v1", ...
  void Fill(std::string_view collection, std::string_view field, int n) {
    // The collection has to exist already. Saved one by one, so 45 records get the values "v0" to
    // "v44".
    auto c = kiln::db::FindCollectionByNameOrId(site_.Store().App(), collection);
    ASSERT_TRUE(c.ok());
    for (int i = 0; i < n; ++i) {
      kiln::db::Record r(*c);
      ASSERT_TRUE(r.Set(field, "v" + std::to_string(i)).ok());
      auto err = kiln::db::SaveRecord(site_.Store().App(), r);
      ASSERT_FALSE(err) << err.Text();
    }
  }

  // The reply's list members other than `items`.
  static std::string Paging(const InProcessReply& r) {
    // The members keep the order they have in the reply, so comparing this text checks both their
    // order and that there are no others.
    const json::object o = r.JSON().as_object();
    json::object out;
    for (const auto& m : o) {
      if (m.key() != "items") out[m.key()] = m.value();
    }
    return json::serialize(out);
  }

  // Throws when the reply has no items, so the status has to be asserted first.
  static size_t Items(const InProcessReply& r) { return r.JSON().at("items").as_array().size(); }
};

// Adds nothing to its base; the name gives these tests a suite of their own that can be selected
// by itself.
class NativeRecordPaging : public NativeRecordsTest {};

TEST_F(NativeRecordPaging, PageAndSize) {
  Local("tav3_items", R"([{"name":"items_no","type":"text"}])");
  Fill("tav3_items", "items_no", 45);
  Local("tav3_empty");
  struct Case {
    const char* name;
    std::string query;
    std::string paging;
    size_t items;
  };
  // With 45 records a size of 30 gives 2 pages, 20 gives 3 and 10 gives 5. Sizes of zero or less
  // fall back, and 10000 is cut to 500. "%2B2" is an escaped "+2", read as page 2 with the
  // remaining 15 records. For the largest page the product of page and size exceeds 64 bits, yet
  // the reply has to be an empty page.
  const Case cases[] = {
      {"defaults", "", R"({"page":1,"perPage":30,"totalItems":45,"totalPages":2})", 30},
      {"perPage 0 falls back to per_page", "?perPage=0&per_page=20",
       R"({"page":1,"perPage":20,"totalItems":45,"totalPages":3})", 20},
      {"perPage wins over per_page", "?perPage=10&per_page=20",
       R"({"page":1,"perPage":10,"totalItems":45,"totalPages":5})", 10},
      {"negative perPage", "?perPage=-5", R"({"page":1,"perPage":30,"totalItems":45,"totalPages":2})", 30},
      {"huge perPage", "?perPage=10000", R"({"page":1,"perPage":500,"totalItems":45,"totalPages":1})", 45},
      {"page 0", "?page=0", R"({"page":1,"perPage":30,"totalItems":45,"totalPages":2})", 30},
      {"unreadable page", "?page=x", R"({"page":1,"perPage":30,"totalItems":45,"totalPages":2})", 30},
      {"signed page", "?page=%2B2", R"({"page":2,"perPage":30,"totalItems":45,"totalPages":2})", 15},
      {"past the end", "?page=3", R"({"page":3,"perPage":30,"totalItems":45,"totalPages":2})", 0},
      {"largest page", "?page=9223372036854775807",
       R"({"page":9223372036854775807,"perPage":30,"totalItems":45,"totalPages":2})", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const InProcessReply r = Call("GET", "/api/collections/tav3_items/records" + c.query);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(Paging(r), c.paging);
    EXPECT_EQ(Items(r), c.items);
  }
  const InProcessReply empty = Call("GET", "/api/collections/tav3_empty/records");
  ASSERT_EQ(empty.status, 200) << empty.body;
  // No records mean no pages, although the page asked for is still reported as 1.
  EXPECT_EQ(Paging(empty), R"({"page":1,"perPage":30,"totalItems":0,"totalPages":0})");

  // Newest first by default, every page a distinct slice.
  const InProcessReply first = Call("GET", "/api/collections/tav3_items/records?perPage=1&sort=items_no");
  EXPECT_EQ(first.JSON().at("items").at(0).at("items_no"), json::value("v0"));
}

TEST_F(NativeRecordPaging, CheckedPagesAcrossBatches) {
  // Checked lists read their candidates in batches; pages must not depend on where a batch ends.
  std::vector<json::object> terms;
  for (int i = 0; i < 1234; ++i) {
    char id[16];
    // Padded with zeros so that sorting the ids as text equals sorting by number: t00002 comes
    // before t00010. Six characters and the terminator fit the buffer.
    std::snprintf(id, sizeof id, "t%05d", i);
    // Of 1234 terms those numbered 3, 10, 17 and so on are archived, 176 in all. This leaves 1058
    // to list, with the gaps spread over the whole range instead of gathered at one end.
    terms.push_back({{"id", id}, {"terms_zh_cn", "x"}, {"terms_status", i % 7 == 3 ? "archived" : "active"},
                     {"sync_version", 1}});
  }
  ASSERT_FALSE(site_.Store().ApplyPage("qeva_i18n_terms", 1, "", true, terms));
  std::vector<std::string> admitted;
  for (int i = 0; i < 1234; ++i) {
    if (i % 7 != 3) admitted.push_back(std::string(terms[static_cast<size_t>(i)].at("id").as_string()));
  }
  for (const int64_t perPage : {7, 333, 500}) {
    // Goes on past the last page. With 333 per page, 1058 / 333 + 2 is 5: three full pages, one
    // with 59 records and one that is empty.
    for (int64_t page = 1; page <= static_cast<int64_t>(admitted.size()) / perPage + 2; ++page) {
      SCOPED_TRACE(std::to_string(perPage) + " per page, page " + std::to_string(page));
      const InProcessReply r = Call("GET", "/api/collections/qeva_i18n_terms/records?sort=id&perPage=" +
                                               std::to_string(perPage) + "&page=" + std::to_string(page));
      ASSERT_EQ(r.status, 200) << r.body;
      const json::value body = r.JSON();
      // The total counts the records that pass the check, not the candidates read, and has to be
      // the same on every page.
      EXPECT_EQ(body.at("totalItems"), json::value(static_cast<int64_t>(admitted.size())));
      std::vector<std::string> got;
      for (const auto& item : body.at("items").as_array()) got.emplace_back(item.at("id").as_string());
      // Held to the size of the list, because a page past the end would otherwise put the
      // iterators behind the last element. Both bounds then meet and an empty page is expected.
      const size_t from = std::min(admitted.size(), static_cast<size_t>((page - 1) * perPage));
      const size_t to = std::min(admitted.size(), from + static_cast<size_t>(perPage));
      EXPECT_EQ(got, std::vector<std::string>(admitted.begin() + static_cast<std::ptrdiff_t>(from),
                                              admitted.begin() + static_cast<std::ptrdiff_t>(to)));
    }
  }
}

class NativeIncludeDeleted : public NativeRecordsTest {};

TEST_F(NativeIncludeDeleted, ArchivedAndDeleted) {
  // By default t1, t3 and t5 are listed. A term without a status is not archived, and a deletion
  // time in the year 1 stands for no deletion, so t5 counts as present.
  ASSERT_FALSE(site_.Put("qeva_i18n_terms", R"([
    {"id": "t1", "terms_zh_cn": "a", "terms_status": "active"},
    {"id": "t2", "terms_zh_cn": "b", "terms_status": "archived"},
    {"id": "t3", "terms_zh_cn": "c"},
    {"id": "t4", "terms_zh_cn": "d", "terms_deleted_at": "2026-01-02 03:04:05.000Z"},
    {"id": "t5", "terms_zh_cn": "e", "terms_deleted_at": "0001-01-01 00:00:00.000Z"}
  ])"));
  struct Case {
    std::string word;
    int64_t listed;
    int archivedStatus;
  };
  // "true", "1" and "True" switch the filter off; "yes" does not and leaves the default of three
  // terms in force.
  const Case cases[] = {
      {"", 3, 404}, {"true", 5, 200}, {"1", 5, 200}, {"True", 5, 200}, {"yes", 3, 404}, {"false", 3, 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    const std::string q = c.word.empty() ? "" : "?include_deleted=" + c.word;
    const InProcessReply list = Call("GET", "/api/collections/qeva_i18n_terms/records" + q);
    ASSERT_EQ(list.status, 200) << list.body;
    EXPECT_EQ(list.JSON().at("totalItems"), json::value(c.listed));
    // Kept in a variable because JSON returns a value: looping over a part of the temporary would
    // leave the reference dangling.
    const json::value body = list.JSON();
    for (const auto& item : body.at("items").as_array()) EXPECT_FALSE(item.as_object().contains("terms_secret"));
    EXPECT_EQ(Call("GET", "/api/collections/qeva_i18n_terms/records/t2" + q).status, c.archivedStatus);
    // Reading one record follows the same rule as the list: the deleted t4 behaves like the
    // archived t2, while t5 is found whatever the parameter says.
    EXPECT_EQ(Call("GET", "/api/collections/qeva_i18n_terms/records/t4" + q).status, c.archivedStatus);
    EXPECT_EQ(Call("GET", "/api/collections/qeva_i18n_terms/records/t5" + q).status, 200);
  }
}

TEST_F(NativeRecordsTest, MirroredRecordsNeedTheReadRule) {
  // No binding grants this user any room.
  ASSERT_FALSE(site_.Put("qeva_space_rooms", R"([{"id": "r1", "rooms_no": "101"}])"));
  // A single record that the user may not read looks exactly like one that does not exist, whereas
  // the list succeeds and is empty.
  ExpectNativeError(Call("GET", "/api/collections/qeva_space_rooms/records/r1"), 404, kNativeNotFound);
  const InProcessReply list = Call("GET", "/api/collections/qeva_space_rooms/records");
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(list.JSON().at("totalItems"), json::value(0));
}

class SharedListRestriction : public NativeRecordsTest {};

TEST_F(SharedListRestriction, DirectFieldsOnly) {
  Local("tav3_shared_contacts", R"([{"name":"contacts_user","type":"text"},{"name":"contacts_name","type":"text"}])");
  auto c = kiln::db::FindCollectionByNameOrId(site_.Store().App(), "tav3_shared_contacts");
  ASSERT_TRUE(c.ok());
  // One record for the caller and one for somebody else, so that the total at the end shows
  // whether the user scope was applied.
  for (std::string_view user : {testing::kUser, std::string_view("someone-else")}) {
    kiln::db::Record r(*c);
    ASSERT_TRUE(r.Set("contacts_user", user).ok());
    ASSERT_FALSE(kiln::db::SaveRecord(site_.Store().App(), r));
  }
  const std::string path = "/api/collections/tav3_shared_contacts/records";
  struct Case {
    std::string query;
    bool refused;
  };
  // The check goes by the text of the expression. A path, a macro, an index, a backslash or a lone
  // bracket is refused, and so is 1.5 on account of its dot, though it is only a number. Plain
  // comparisons and plain sorts pass.
  const Case cases[] = {
      {"?filter=contacts_name.x='a'", true}, {"?filter=@request.auth.id!=''", true},
      {"?sort=contacts_name[0]", true},      {"?filter=contacts_name='a\\\\'", true},
      {"?filter=contacts_name]", true},      {"?filter=contacts_name>1.5", true},
      {"?filter=contacts_name!='a'", false}, {"?sort=contacts_name", false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.query);
    const InProcessReply r = Call("GET", path + k.query, "crm");
    if (k.refused) {
      ExpectNativeError(r, 400, "Shared records allow only direct field filters and sorting.");
    } else {
      EXPECT_EQ(r.status, 200) << r.body;
    }
  }
  // Only the caller's own record passes the user scope.
  const InProcessReply all = Call("GET", path, "crm");
  ASSERT_EQ(all.status, 200) << all.body;
  // The scope is applied without the caller asking for it: two records are stored and one is
  // counted.
  EXPECT_EQ(all.JSON().at("totalItems"), json::value(1));
  // The terminal's own app shares the prefix but holds no read grant.
  ExpectNativeError(Call("GET", path), 404, kNativeCollectionNotFound);
}

TEST_F(SharedListRestriction, RecordsAcrossBatches) {
  // Checked in batches whose record maps are written over: every page holds its own records.
  Local("tav3_shared_contacts", R"([{"name":"contacts_user","type":"text"},{"name":"contacts_name","type":"text"}])");
  auto c = kiln::db::FindCollectionByNameOrId(site_.Store().App(), "tav3_shared_contacts");
  ASSERT_TRUE(c.ok());
  std::vector<std::string> own;
  for (int i = 0; i < 1201; ++i) {
    kiln::db::Record r(*c);
    char name[16];
    std::snprintf(name, sizeof name, "n%05d", i);
    // Two of every three records belong to the caller, 801 of 1201, with foreign ones in between,
    // so the records of a page do not lie next to one another in the table.
    const bool mine = i % 3 != 1;
    ASSERT_TRUE(r.Set("contacts_user", mine ? std::string(testing::kUser) : std::string("someone-else")).ok());
    ASSERT_TRUE(r.Set("contacts_name", std::string(name)).ok());
    ASSERT_FALSE(kiln::db::SaveRecord(site_.Store().App(), r));
    if (mine) own.emplace_back(name);
  }
  // Pages of 333 take 333, 333 and 135 of the 801 records, so the last one ends in the middle of a
  // page.
  for (int page = 1; page <= 3; ++page) {
    SCOPED_TRACE(page);
    const InProcessReply r = Call(
        "GET", "/api/collections/tav3_shared_contacts/records?sort=contacts_name&perPage=333&page=" + std::to_string(page),
        "crm");
    ASSERT_EQ(r.status, 200) << r.body;
    const json::value body = r.JSON();
    EXPECT_EQ(body.at("totalItems"), json::value(static_cast<int64_t>(own.size())));
    std::vector<std::string> got;
    for (const auto& item : body.at("items").as_array()) got.emplace_back(item.at("contacts_name").as_string());
    // At most 666 here, below the 801 own records, so just the end of the range has to be limited.
    const size_t from = static_cast<size_t>(page - 1) * 333;
    const size_t to = std::min(own.size(), from + 333);
    EXPECT_EQ(got, std::vector<std::string>(own.begin() + static_cast<std::ptrdiff_t>(from),
                                            own.begin() + static_cast<std::ptrdiff_t>(to)));
  }
}

class CallerFilter : public NativeRecordsTest {};

// Checks which expressions a caller may use in a filter or sort: fields of the collection itself
// and paths or back-relations that stay within reach of its namespace. Hidden fields, macros,
// login tables and other apps' collections are refused.
TEST_F(CallerFilter, RefusedAndAccepted) {
  ASSERT_FALSE(site_.Put("qeva_space_rooms", R"([{"id": "r1", "rooms_no": "101"}])"));
  ASSERT_FALSE(site_.Put("sys_auth_users", R"([{"id": "u1", "users_username": "boss"}])"));
  ASSERT_FALSE(site_.Put("qeva_i18n_terms", R"([
    {"id": "t1", "terms_zh_cn": "x' OR 1=1 --", "terms_secret": "s", "terms_room": "r1", "terms_user": "u1"},
    {"id": "t2", "terms_zh_cn": "b"}
  ])"));
  // The three collections have to be made in this order, because each definition contains the id
  // of an earlier one, looked up while the text is put together.
  Local("notes_private", R"([{"name":"private_pin","type":"text"},)"
                         R"({"name":"private_room","type":"relation","collectionId":")" + IdOf("qeva_space_rooms") +
                             R"(","maxSelect":1}])");
  Local("tav3_notes", R"([{"name":"notes_pin","type":"text"},{"name":"notes_secret","type":"text","hidden":true},)"
                      R"({"name":"notes_room","type":"relation","collectionId":")" + IdOf("qeva_space_rooms") +
                          R"(","maxSelect":1},)"
                          R"({"name":"notes_other","type":"relation","collectionId":")" +
                          IdOf("notes_private") + R"(","maxSelect":1}])");
  Local("tav3_tags", R"([{"name":"tags_note","type":"relation","collectionId":")" + IdOf("tav3_notes") +
                         R"(","maxSelect":1}])");

  std::string many = "id!=''";
  // One comparison before the loop and 200 in it make 201. The ampersands are escaped, since plain
  // ones would end the filter parameter in the query.
  for (int i = 0; i < 200; ++i) many += "%26%26id!=''";
  // Fifty parentheses around one comparison: depth alone is no reason to refuse, and both terms
  // are listed.
  std::string deep = std::string(50, '(') + "id!=''" + std::string(50, ')');
  struct Case {
    const char* name;
    std::string collection;
    std::string query;
    int64_t listed;  // -1: refused
  };
  // A count of 0 differs from -1: the expression was accepted and merely found nothing. In the
  // last row the value lies in double quotes and equals the text of t1, so one term is listed; run
  // as SQL, its OR would have matched both.
  const Case cases[] = {
      {"hidden field", "qeva_i18n_terms", "filter=terms_secret='s'", -1},
      {"hidden field in a sort", "tav3_notes", "sort=notes_secret", -1},
      {"collection macro", "qeva_i18n_terms", "filter=@collection.sys_auth_users.users_username='boss'", -1},
      {"request macro", "qeva_i18n_terms", "filter=@request.auth.id!=''", -1},
      {"path into a login table", "qeva_i18n_terms", "filter=terms_user.users_username='boss'", -1},
      {"path into another app's collection", "tav3_notes", "filter=notes_other.private_pin='1'", -1},
      {"back-relation from another app's table", "qeva_space_rooms", "filter=notes_private_via_private_room.id!=''", -1},
      {"back-relation from the own namespace", "qeva_space_rooms", "filter=tav3_notes_via_notes_room.id=''", 0},
      {"unbound placeholder", "qeva_i18n_terms", "filter=terms_zh_cn={:x}", -1},
      {"201 comparisons", "qeva_i18n_terms", "filter=" + many, -1},
      {"unknown field", "qeva_i18n_terms", "filter=terms_nope='a'", -1},
      {"path to a mirrored room", "qeva_i18n_terms", "filter=terms_room.rooms_no='101'", 1},
      {"back-relation inside the namespace", "tav3_notes", "filter=tav3_tags_via_tags_note.id=''", 0},
      {"path inside the namespace", "tav3_tags", "filter=tags_note.notes_pin='1'", 0},
      {"deep nesting", "qeva_i18n_terms", "filter=" + deep, 2},
      {"injection is a literal", "qeva_i18n_terms", "filter=terms_zh_cn=\"x' OR 1=1 --\"", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const InProcessReply r = Call("GET", "/api/collections/" + c.collection + "/records?" + c.query);
    if (c.listed < 0) {
      // The refusals share one message, with the reason under data.filter.
      ExpectNativeError(r, 400, "Failed to load records.", "filter");
    } else {
      ASSERT_EQ(r.status, 200) << r.body;
      EXPECT_EQ(r.JSON().at("totalItems"), json::value(c.listed));
    }
  }
}

class FieldSelection : public NativeRecordsTest {};

TEST_F(FieldSelection, ItemsPickedBodyKept) {
  Local("tav3_items", R"([{"name":"items_no","type":"text"}])");
  Fill("tav3_items", "items_no", 2);
  // The plus signs decode to blanks, which are trimmed from the name. "page" is looked for in the
  // records, which have no such field, and not in the list around them.
  const InProcessReply list = Call("GET", "/api/collections/tav3_items/records?fields=id,+items_no+,expand.x,page");
  ASSERT_EQ(list.status, 200) << list.body;
  // The members around the records stay complete: page, perPage, totalItems, totalPages and items.
  // The list of collections differs, as there the selection applies to the outer members.
  EXPECT_EQ(list.JSON().as_object().size(), 5u) << list.body;
  const json::value body = list.JSON();
  for (const auto& item : body.at("items").as_array()) {
    const json::object& o = item.as_object();
    EXPECT_EQ(o.size(), 2u) << list.body;
    EXPECT_TRUE(o.contains("id") && o.contains("items_no")) << list.body;
  }
  const std::string id(list.JSON().at("items").at(0).at("id").as_string());
  const InProcessReply one = Call("GET", "/api/collections/tav3_items/records/" + id + "?fields=items_no");
  ASSERT_EQ(one.status, 200) << one.body;
  // For a single record the selection applies to the body itself, so one member is left.
  EXPECT_EQ(one.JSON().as_object().size(), 1u) << one.body;
}

class NativeDispatch : public NativeRecordsTest {};

TEST_F(NativeDispatch, Methods) {
  Local("tav3_notes");
  Local("notes_private");
  ASSERT_FALSE(site_.Put("qeva_i18n_terms", R"([{"id": "t1", "terms_zh_cn": "a"}])"));
  const std::string notFound(kNativeNotFound);
  const std::string collectionNotFound(kNativeCollectionNotFound);
  struct Case {
    const char* name;
    std::string method;
    std::string target;
    std::string_view app;
    int status;
    std::string message;  // empty for a reply that is not a refusal
  };
  // Shows which answer wins. The lack of a namespace comes before the look at the collection.
  // PATCH and DELETE without an id and POST with one are unknown routes and give 404, while PUT is
  // a method not offered and gives 405. A retired mirrored table is not found as soon as records
  // are asked for.
  const Case cases[] = {
      {"no namespace", "GET", "/api/collections/tav3_notes/records", "unknown_app", 403,
       std::string(kNativeNoNamespace)},
      {"unknown collection", "GET", "/api/collections/nope/records", kOwnApp, 404, collectionNotFound},
      {"another app's collection", "GET", "/api/collections/notes_private/records", kOwnApp, 404, collectionNotFound},
      {"retired mirrored records", "GET", "/api/collections/qeva_old_things/records", kOwnApp, 404,
       collectionNotFound},
      {"retired mirrored record", "GET", "/api/collections/qeva_old_things/records/x", kOwnApp, 404,
       collectionNotFound},
      {"mirrored list", "GET", "/api/collections/qeva_i18n_terms/records", kOwnApp, 200, ""},
      {"mirrored record by id", "GET", "/api/collections/" + IdOf("qeva_i18n_terms") + "/records/t1", kOwnApp, 200,
       ""},
      {"missing record", "GET", "/api/collections/qeva_i18n_terms/records/zz", kOwnApp, 404, notFound},
      {"POST with an id", "POST", "/api/collections/tav3_notes/records/r1", kOwnApp, 404, notFound},
      {"POST without an id", "POST", "/api/collections/tav3_notes/records", kOwnApp, 200, ""},
      {"PATCH without an id", "PATCH", "/api/collections/tav3_notes/records", kOwnApp, 404, notFound},
      // Mirrored ids have the form of the collection's id field; "t1" has not, so nothing goes upstream.
      {"PATCH with an id", "PATCH", "/api/collections/qeva_i18n_terms/records/t1", kOwnApp, 404, notFound},
      {"mirrored DELETE", "DELETE", "/api/collections/qeva_i18n_terms/records/t1", kOwnApp, 403,
       "QEVA records cannot be hard deleted."},
      {"local DELETE of a missing record", "DELETE", "/api/collections/tav3_notes/records/r1", kOwnApp, 404, notFound},
      {"DELETE without an id", "DELETE", "/api/collections/tav3_notes/records", kOwnApp, 404, notFound},
      {"PUT", "PUT", "/api/collections/tav3_notes/records", kOwnApp, 405, std::string(kNativeMethodNotAllowed)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const InProcessReply r = Call(c.method, c.target, c.app);
    if (c.message.empty()) {
      EXPECT_EQ(r.status, c.status) << r.body;
    } else {
      ExpectNativeError(r, c.status, c.message);
    }
  }
  // The retired table's definition itself is still answered, as gone.
  EXPECT_EQ(Call("GET", "/api/collections/qeva_old_things").status, 410);
}

// An expansion as "key{id(nested)}" for one record and "key[id id]" for a list, entries joined by ";".
std::string DescribeExpand(const json::value& record) {
  std::string out;
  // A record without an expansion gives an empty text, as does one whose expansion is empty; the
  // two are not told apart.
  if (!record.is_object() || !record.as_object().contains("expand")) return out;
  for (const auto& entry : record.at("expand").as_object()) {
    if (!out.empty()) out += ";";
    out += std::string(entry.key());
    // Writes one record and then its own expansion in parentheses by calling the function again. A
    // record n1 with a list notes_tags holding g1 becomes "n1(notes_tags[g1])".
    auto one = [&](const json::value& r) {
      out += std::string(r.at("id").as_string());
      const std::string inner = DescribeExpand(r);
      if (!inner.empty()) out += "(" + inner + ")";
    };
    // Single and multiple relations get different brackets, so a list with one entry, "[t1]", is
    // not mistaken for a single record, "{t1}".
    if (entry.value().is_array()) {
      out += "[";
      bool first = true;
      for (const auto& r : entry.value().as_array()) {
        if (!first) out += " ";
        first = false;
        one(r);
      }
      out += "]";
    } else {
      out += "{";
      one(entry.value());
      out += "}";
    }
  }
  return out;
}

// Adds what the expansion tests need: rows with ids of their own choice and the definitions of
// relation fields.
class ExpandScrub : public NativeRecordsTest {
 protected:
  void Records(std::string_view collection, std::string_view rows) {
    auto c = kiln::db::FindCollectionByNameOrId(site_.Store().App(), collection);
    ASSERT_TRUE(c.ok());
    const json::value parsed = json::parse(rows);
    for (const auto& item : parsed.as_array()) {
      kiln::db::Record r(*c);
      for (const auto& m : item.as_object()) ASSERT_TRUE(r.SetFromJSON(m.key(), m.value()).ok());
      // Inserts the row directly instead of saving a record as Fill does. The short ids used in
      // the table below are kept, and the retired mirrored table can be given a row too.
      auto err = kiln::db::InsertRow(site_.Store().App(), **c, r.ColumnValueMap());
      ASSERT_FALSE(err) << err.Text();
    }
  }

  // Returns the JSON of one field for the list passed to Local. A maxSelect of 1 makes a single
  // relation, which expands to one record; a larger number makes a list.
  static std::string Relation(std::string_view name, std::string_view target, int maxSelect) {
    return R"({"name":")" + std::string(name) + R"(","type":"relation","collectionId":")" + std::string(target) +
           R"(","maxSelect":)" + std::to_string(maxSelect) + "}";
  }
};

TEST_F(ExpandScrub, RefusedRelatedRecordsLeave) {
  // The user has no binding for rooms, so r1 exists but may not be read; it is the record that a
  // nested expansion has to lose.
  ASSERT_FALSE(site_.Put("qeva_space_rooms", R"([{"id": "r1", "rooms_no": "101"}])"));
  ASSERT_FALSE(site_.Put("qeva_i18n_terms", R"([
    {"id": "t1", "terms_zh_cn": "a", "terms_room": "r1"},
    {"id": "t2", "terms_zh_cn": "b", "terms_status": "archived"}
  ])"));
  Records("qeva_old_things", R"([{"id": "o1", "things_name": "old"}])");
  // A collection has to exist before its id can go into a relation, so the targets come first and
  // tav3_notes, which points to all of them, comes last.
  Local("notes_private", "[" + Relation("private_term", IdOf("qeva_i18n_terms"), 1) + "]");
  Records("notes_private", R"([{"id": "p1", "private_term": "t1"}])");
  Local("tav3_tags");
  Records("tav3_tags", R"([{"id": "g1"}])");
  Local("tav3_notes", "[" + Relation("notes_old", IdOf("qeva_old_things"), 1) + "," +
                          Relation("notes_others", IdOf("notes_private"), 5) + "," +
                          Relation("notes_term", IdOf("qeva_i18n_terms"), 1) + "," +
                          Relation("notes_terms", IdOf("qeva_i18n_terms"), 5) + "," +
                          Relation("notes_tags", IdOf("tav3_tags"), 5) + "]");
  Records("tav3_notes", R"([{"id": "n1", "notes_old": "o1", "notes_others": ["p1"], "notes_term": "t1",
                             "notes_terms": ["t1", "t2"], "notes_tags": ["g1"]}])");

  struct Case {
    const char* name;
    std::string target;  // a record of the collection, read alone
    std::string query;
    std::string want;
  };
  // A single relation to a record that may not be read loses its key, while a multiple one keeps
  // the key with a shorter or empty list. The wanted text follows the order of the reply, not that
  // of the query. An unknown name such as notes_nope makes the whole expansion fail, with it the
  // valid notes_tags, but the record is still returned.
  const Case cases[] = {
      {"a retired mirrored single relation is removed", "tav3_notes/records/n1", "expand=notes_old", ""},
      {"another app's multiple relation is emptied", "tav3_notes/records/n1", "expand=notes_others", "notes_others[]"},
      {"a nested scrub keeps the readable record", "tav3_notes/records/n1", "expand=notes_term.terms_room",
       "notes_term{t1}"},
      {"archived mirrored records leave a list", "tav3_notes/records/n1", "expand=notes_terms", "notes_terms[t1]"},
      {"whatever the read asked about deleted records", "tav3_notes/records/n1",
       "expand=notes_terms&include_deleted=true", "notes_terms[t1]"},
      {"the own namespace stays", "tav3_notes/records/n1", "expand=notes_tags,notes_old,notes_others",
       "notes_others[];notes_tags[g1]"},
      {"back-relations from another app's table are emptied", "qeva_i18n_terms/records/t1",
       "expand=notes_private_via_private_term,tav3_notes_via_notes_term",
       "notes_private_via_private_term[];tav3_notes_via_notes_term[n1]"},
      {"a scrub inside a back-relation", "qeva_i18n_terms/records/t1",
       "expand=tav3_notes_via_notes_term.notes_old,tav3_notes_via_notes_term.notes_tags",
       "tav3_notes_via_notes_term[n1(notes_tags[g1])]"},
      {"an expansion that fails leaves the record", "tav3_notes/records/n1", "expand=notes_nope,notes_tags", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const InProcessReply one = Call("GET", "/api/collections/" + c.target + "?" + c.query);
    ASSERT_EQ(one.status, 200) << one.body;
    EXPECT_EQ(DescribeExpand(one.JSON()), c.want) << one.body;

    // The list scrubs its page the same way.
    const std::string collection = c.target.substr(0, c.target.find('/'));
    // The target is taken apart again for the list: "tav3_notes/records/n1" gives the collection
    // "tav3_notes" and the id "n1", which goes into the filter so that the list holds this one
    // record.
    const std::string id = c.target.substr(c.target.rfind('/') + 1);
    const InProcessReply list =
        Call("GET", "/api/collections/" + collection + "/records?filter=id='" + id + "'&" + c.query);
    ASSERT_EQ(list.status, 200) << list.body;
    ASSERT_EQ(list.JSON().at("items").as_array().size(), 1u) << list.body;
    EXPECT_EQ(DescribeExpand(list.JSON().at("items").at(0)), c.want) << list.body;
  }
}

TEST(NativeRelationValues, Table) {
  using kiln::db::Value;
  struct Case {
    const char* name;
    Value in;
    std::vector<std::string> want;
  };
  // A list of texts keeps its empty entries, while a JSON list drops them and prints null as
  // "<nil>". Taken alone, null, the empty text and the text "<nil>" give no value at all. An
  // object is printed as one text with its keys sorted, whatever their order in the input.
  const Case cases[] = {
      {"texts stay as they are, empties too", Value(std::vector<std::string>{"a", "", "b"}), {"a", "", "b"}},
      {"other lists print each element, without empties", Value::Json(json::parse(R"([1, "", "x", null, true])")),
       {"1", "x", "<nil>", "true"}},
      {"one text", Value("abc"), {"abc"}},
      {"empty text", Value(""), {}},
      {"null", Value(), {}},
      {"the text <nil>", Value("<nil>"), {}},
      {"a number", Value(int64_t{42}), {"42"}},
      {"an object prints whole", Value::Json(json::parse(R"({"b": 1, "a": "x"})")), {"map[a:x b:1]"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(nativeRelationValues(c.in), c.want);
  }
}

// Adds one record with stored files. The tests below differ in the names they ask for and in what
// they plant in the storage folder.
class NativeFiles : public NativeRecordsTest {
 protected:
  // A local collection with files in a single, a multiple and a protected file field and a name in
  // a text field; one record, whose stored files are written beside it.
  void Files() {
    Local("tav3_docs", R"([
      {"name":"docs_file","type":"file","maxSelect":1},
      {"name":"docs_many","type":"file","maxSelect":9},
      {"name":"docs_secret","type":"file","maxSelect":1,"protected":true},
      {"name":"docs_label","type":"text"}])");
    auto c = kiln::db::FindCollectionByNameOrId(site_.Store().App(), "tav3_docs");
    ASSERT_TRUE(c.ok());
    // Stored files lie under the id of the collection, not its name, followed by the id of the
    // record, so the id is kept for building paths.
    docs_ = (*c)->id;
    kiln::db::Record r(*c);
    ASSERT_TRUE(r.Set("id", "rec000000000001").ok());
    ASSERT_TRUE(r.Set("docs_file", "a.png").ok());
    // The record itself holds these odd names, so a 404 for one of them is not owed to the record
    // lacking it. "gone.png" is named but not written, and "link.png" is left free for the test
    // that plants a link there.
    ASSERT_TRUE(r.Set("docs_many", std::vector<std::string>{"b.txt", "a\\b", "C:x", "con", "link.png", "gone.png",
                                                            "x.png\0.txt"}).ok());
    ASSERT_TRUE(r.Set("docs_secret", "secret.png").ok());
    ASSERT_TRUE(r.Set("docs_label", "label.png").ok());
    auto err = kiln::db::SaveRecord(site_.Store().App(), r);
    ASSERT_FALSE(err) << err.Text();
    auto fs = kiln::db::Filesystem::Open(site_.Store().App());
    ASSERT_TRUE(fs.ok());
    root_ = fs->Root();
    const std::string dir = docs_ + "/rec000000000001/";
    // secret.png and label.png are stored as well: their 404 then comes from the rule for their
    // field, not from an absent file.
    for (std::string name : {"a.png", "b.txt", "secret.png", "label.png"}) {
      // The content is the PNG signature followed by the file's own name, so the body of a reply
      // shows which file was served.
      ASSERT_FALSE(fs->Upload(std::string(kPNG) + name, dir + name));
    }
  }

  // The eight bytes of the PNG signature. They make b.txt be served as image/png too, since the
  // type goes by the content and not by the ending.
  static constexpr std::string_view kPNG = "\x89PNG\r\n\x1a\n";
  std::string docs_;
  std::filesystem::path root_;
};

TEST_F(NativeFiles, Table) {
  Files();
  Local("notes_private", R"([{"name":"private_file","type":"file","maxSelect":1}])");
  ASSERT_FALSE(site_.Put("qeva_space_rooms", R"([{"id": "r1", "rooms_no": "101"}])"));
  const std::string png(kPNG);
  struct Case {
    std::string name;
    std::string method;
    std::string path;
    std::string app;
    int status;
    std::string body;
  };
  const std::string rec = "/api/files/tav3_docs/rec000000000001/";
  // An empty app stands for the terminal's own. The two rows for "stranger" show the order of the
  // checks: an unknown collection gives 404 before the namespace is looked at, a known one then
  // gives 403. An escaped slash stays part of the file name, which the record does not hold.
  const Case cases[] = {
      {"single file field", "GET", rec + "a.png", "", 200, png + "a.png"},
      {"by collection id", "GET", "/api/files/" + docs_ + "/rec000000000001/a.png", "", 200, png + "a.png"},
      {"multiple file field", "GET", rec + "b.txt", "", 200, png + "b.txt"},
      {"slashes around", "GET", "/api/files//tav3_docs/rec000000000001/a.png/", "", 200, png + "a.png"},
      {"HEAD", "HEAD", rec + "a.png", "", 200, ""},
      {"thumb is ignored", "GET", rec + "a.png?thumb=100x100", "", 200, png + "a.png"},
      {"file token route", "GET", "/api/files/token", "", 404, ""},
      {"two segments", "GET", "/api/files/tav3_docs/rec000000000001", "", 404, ""},
      {"four segments", "GET", rec + "a.png/more", "", 404, ""},
      {"encoded slash inside a name", "GET", rec + "x%2Fa.png", "", 404, ""},
      {"name of a text field", "GET", rec + "label.png", "", 404, ""},
      {"protected field", "GET", rec + "secret.png", "", 404, ""},
      {"name in another case", "GET", rec + "A.PNG", "", 404, ""},
      {"backslash", "GET", rec + "a%5Cb", "", 404, ""},
      {"drive letter", "GET", rec + "C:x", "", 404, ""},
      {"device name", "GET", rec + "con", "", 404, ""},
      {"named but not stored", "GET", rec + "gone.png", "", 404, ""},
      {"unknown record", "GET", "/api/files/tav3_docs/nope/a.png", "", 404, ""},
      {"unknown collection", "GET", "/api/files/tav3_nothing/rec000000000001/a.png", "", 404, ""},
      {"unknown collection before the namespace", "GET", "/api/files/tav3_nothing/r/a.png", "stranger", 404, ""},
      {"no namespace", "GET", rec + "a.png", "stranger", 403, ""},
      {"another app's collection", "GET", "/api/files/notes_private/rec000000000001/a.png", "", 404, ""},
      {"retired mirrored collection", "GET", "/api/files/qeva_old_things/r1/a.png", "", 404, ""},
      {"mirrored record the user may not read", "GET", "/api/files/qeva_space_rooms/r1/a.png", "", 404, ""},
      {"other method", "POST", rec + "a.png", "", 405, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const InProcessReply r = Call(c.method, c.path, c.app.empty() ? kOwnApp : std::string_view(c.app));
    if (c.status == 200) {
      EXPECT_EQ(r.status, 200) << r.body;
      EXPECT_EQ(r.body, c.body);
      EXPECT_EQ(r.headers.Get("Content-Type"), "image/png");
      // Tells browsers to keep to the declared type instead of guessing one from the content.
      EXPECT_EQ(r.headers.Get("X-Content-Type-Options"), "nosniff");
      continue;
    }
    // The status decides which message is expected; a 404 has the same text whether the route,
    // collection, record or file was not found, so the reply does not say which.
    std::string_view message = kNativeFileNotFound;
    if (c.status == 403) message = kNativeNoNamespace;
    if (c.status == 405) message = kNativeMethodNotAllowed;
    ExpectNativeError(r, c.status, message);
  }
  ExpectNativeError(rig_->Do("GET", rec + "a.png"), 401, kNativeAuthRequired);

  // Dot segments and NUL never reach a route: the framework refuses the path itself.
  for (const std::string& path : std::vector<std::string>{rec + "..", rec + "a/../b", rec + "%2E%2E",
                           rec + "x.png%00.txt"}) {
    SCOPED_TRACE(path);
    const InProcessReply r = Call("GET", path);
    EXPECT_EQ(r.status, 400) << r.body;
  }

  // One range, and a conditional request.
  const InProcessReply part = Call("GET", rec + "a.png", kOwnApp);
  ASSERT_EQ(part.status, 200);
  const std::string bearer = "Bearer " + Token(kOwnApp);
  auto ranged = rig_->Do("GET", rec + "a.png", "", {{"Authorization", bearer}, {"Range", "bytes=1-3"}});
  EXPECT_EQ(ranged.status, 206);
  // Bytes 1 to 3, both ends included, are the letters "PNG" that follow the first byte of the
  // signature.
  EXPECT_EQ(ranged.body, "PNG");
  auto cached = rig_->Do("GET", rec + "a.png", "",
                         {{"Authorization", bearer}, {"If-None-Match", std::string(part.headers.Get("ETag"))}});
  EXPECT_EQ(cached.status, 304);
}

#ifndef _WIN32
// Plants symbolic links inside the storage, first in place of a file and then in place of a
// record's folder. Neither may lead a read out of the storage root.
TEST_F(NativeFiles, NeverLeavesTheStorage) {
  Files();
  // A name the record holds, planted as a link to a file beside the storage root.
  const std::filesystem::path outside = root_.parent_path() / "outside.png";
  { std::ofstream(outside) << "outside"; }
  // Files has stored other files of this record, so the folder exists, and it wrote nothing under
  // this name. The record lists link.png in docs_many, so the request gets past the check of the
  // name.
  std::filesystem::create_symlink(outside, root_ / docs_ / "rec000000000001" / "link.png");
  ExpectNativeError(Call("GET", "/api/files/tav3_docs/rec000000000001/link.png"), 404, kNativeFileNotFound);

  // A record folder planted as a link to a folder beside the storage root.
  auto c = kiln::db::FindCollectionByNameOrId(site_.Store().App(), "tav3_docs");
  ASSERT_TRUE(c.ok());
  kiln::db::Record r(*c);
  ASSERT_TRUE(r.Set("id", "rec000000000002").ok());
  ASSERT_TRUE(r.Set("docs_file", "a.png").ok());
  // A second record without stored files: its folder does not exist yet, so the link below can
  // take that place.
  ASSERT_FALSE(kiln::db::SaveRecord(site_.Store().App(), r));
  const std::filesystem::path elsewhere = root_.parent_path() / "elsewhere";
  std::filesystem::create_directories(elsewhere);
  { std::ofstream(elsewhere / "a.png") << "outside"; }
  std::filesystem::create_directory_symlink(elsewhere, root_ / docs_ / "rec000000000002");
  // The folder behind the link does hold an a.png, so a read that followed the link would succeed;
  // the 404 shows that the folders on the way are checked, not just the file itself.
  ExpectNativeError(Call("GET", "/api/files/tav3_docs/rec000000000002/a.png"), 404, kNativeFileNotFound);
}
#endif

}  // namespace
}  // namespace slot::localapi
