/*
 * Fixes how the upstream's records are read from JSON and written back. The decode tests feed
 * literal text and check the typed fields: absent keys are tolerated, wrong types are not, and
 * large integers must survive exactly. The encode tests compare whole strings or long fragments,
 * because key order and left-out fields are part of the format. Several tests encode a decoded
 * record again, so a change on one side shows up on the other.
 */
#include "upstream/records.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace slot::upstream {
namespace {

namespace j = kiln::json;

// Null and missing are treated alike: consumer_apps is null and storage_namespaces is absent, and
// both end as empty lists.
TEST(RecordsDecode, LenientReading) {
  // Unknown keys are ignored, missing keys and nulls leave zero values.
  kiln::Result<Manifest> m = j::Decode<Manifest>(R"({
    "protocol_version": "terminal.v3", "extra": {"nested": [1, 2]}, "token_issuer": null,
    "source_generation": null, "consumer_apps": null,
    "tables": [{"collection": "qeva_space_rooms", "sort": 3, "latest_version": 9007199254740993,
                "schema_version": "7", "unknown": true}]
  })");
  ASSERT_TRUE(m.ok()) << m.error().Text();
  EXPECT_EQ(m->ProtocolVersion, "terminal.v3");
  EXPECT_EQ(m->TokenIssuer, "");
  EXPECT_EQ(m->SourceGeneration, 0);
  EXPECT_TRUE(m->ConsumerApps.empty());
  EXPECT_TRUE(m->StorageNamespaces.empty());
  ASSERT_EQ(m->Tables.size(), 1u);
  EXPECT_EQ(m->Tables[0].Sort, 3);
  // This is 2^53 + 1, the first positive integer a double cannot hold. A detour through floating
  // point would give 9007199254740992.
  EXPECT_EQ(m->Tables[0].LatestVersion, 9007199254740993);
  EXPECT_EQ(m->Tables[0].SchemaVersion, "7");
}

// Leniency covers absent values and not types: a value that is present must have the JSON type of
// its field.
TEST(RecordsDecode, Table) {
  struct Case {
    std::string name;
    std::function<kiln::Error()> decode;
    bool wantOK;
  };
  // These helpers return closures that own their text, so decoding happens later in the loop,
  // under the case's trace.
  auto page = [](std::string text) { return [text] { return j::Decode<Page>(text).error(); }; };
  auto table = [](std::string text) { return [text] { return j::Decode<Table>(text).error(); }; };
  // 2^63 is one above the largest signed 64-bit value and fails, while -2^63 is the smallest and
  // passes. Numbers written as 1.0 or 1e3 are refused although they are whole. A table's
  // schema_version is text but a collection schema's is a number, so each type rejects the other's
  // form.
  const Case cases[] = {
      {"page without records", page(R"({"table":"t","count":0})"), true},
      {"page records null", page(R"({"records":null})"), true},
      {"sort 1.5", table(R"({"sort":1.5})"), false},
      {"sort 1.0", table(R"({"sort":1.0})"), false},
      {"latest_version 1e3", table(R"({"latest_version":1e3})"), false},
      {"latest_version 2^63", table(R"({"latest_version":9223372036854775808})"), false},
      {"latest_version -2^63", table(R"({"latest_version":-9223372036854775808})"), true},
      {"schema_version as number", table(R"({"schema_version":7})"), false},
      {"sort as text", table(R"({"sort":"1"})"), false},
      {"has_more as number", page(R"({"has_more":1})"), false},
      {"records not a list", page(R"({"records":{}})"), false},
      {"not an object", page("[]"), false},
      {"trailing data", page(R"({} {})"), false},
      {"schema_version as text in CollectionSchema",
       [] { return j::Decode<CollectionSchema>(R"({"schema_version":"7"})").error(); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An error object tests as false when nothing went wrong, so negating it gives success. The
    // second decode runs when the check fails, to supply the message.
    EXPECT_EQ(!c.decode(), c.wantOK) << c.decode().Text();
  }
}

// An event without changed_tables is valid and gives an empty map.
TEST(RecordsDecode, EventWithoutChangedTables) {
  kiln::Result<Event> e = j::Decode<Event>(R"({"event_id":"connected-1","manifest_version":4})");
  ASSERT_TRUE(e.ok()) << e.error().Text();
  EXPECT_EQ(e->EventID, "connected-1");
  EXPECT_EQ(e->ManifestVersion, 4);
  EXPECT_TRUE(e->ChangedTables.empty());

  e = j::Decode<Event>(R"({"changed_tables":{"b":2,"a":1}})");
  ASSERT_TRUE(e.ok()) << e.error().Text();
  // The text lists "b" before "a"; the comparison still holds because std::map orders by key.
  EXPECT_EQ(e->ChangedTables, (std::map<std::string, std::int64_t>{{"a", 1}, {"b", 2}}));
}

// Records are untyped objects, so the parser alone decides how a number is stored, and it must not
// fall back to floating point for these integers.
TEST(RecordsDecode, GenericObjectsKeepExactIntegers) {
  const std::string text =
      R"({"records":[{"id":"r1","sync_version":9007199254740993,"big":18446744073709551615,)"
      R"("f":1.5,"n":null,"list":[1,"a"]}]})";
  kiln::Result<Page> p = j::Decode<Page>(text);
  ASSERT_TRUE(p.ok()) << p.error().Text();
  ASSERT_EQ(p->Records.size(), 1u);
  const boost::json::object& r = p->Records[0];
  ASSERT_TRUE(r.at("sync_version").is_int64());
  EXPECT_EQ(r.at("sync_version").as_int64(), 9007199254740993);
  // 18446744073709551615 is 2^64 - 1, too large for a signed integer, so it must be stored as
  // unsigned.
  ASSERT_TRUE(r.at("big").is_uint64());
  EXPECT_EQ(r.at("big").as_uint64(), 18446744073709551615u);
  EXPECT_TRUE(r.at("n").is_null());

  kiln::Result<std::string> out = j::Encode(*p);
  ASSERT_TRUE(out.ok());
  // Searching the written text catches a loss of digits on output, which the checks above would
  // miss.
  EXPECT_NE(out->find(R"("sync_version":9007199254740993)"), std::string::npos) << *out;
  EXPECT_NE(out->find(R"("big":18446744073709551615)"), std::string::npos) << *out;

  kiln::Result<LoginResult> login =
      j::Decode<LoginResult>(R"({"expires_in":7200,"user":{"id":9007199254740993,"name":"a"}})");
  ASSERT_TRUE(login.ok()) << login.error().Text();
  EXPECT_EQ(login->ExpiresIn, 7200);
  // The same exactness is needed inside the nested user object, which is also kept untyped.
  EXPECT_EQ(login->User.at("id").as_int64(), 9007199254740993);
}

// A page's records are built in the page's own memory; they must be the objects a plain parse of
// the same text gives, for every kind of value, and stay whole when copied out of a page that is
// then dropped.
TEST(RecordsDecode, PageRecordsEqualAPlainParse) {
  // The list holds extreme numbers, deep nesting, escapes with an unpaired surrogate, non-ASCII
  // and duplicate keys, and a null record. The last object is left open on purpose, so that more
  // members can be appended before it is closed.
  std::string records = R"([
    {"id":"r1","sync_version":1,"n":-9223372036854775808,"big":18446744073709551615,"f":-0.5e-3,
     "t":true,"fa":false,"null":null,"empty":"","o":{},"a":[]},
    {"id":"r2","nested":{"a":{"b":[1,[2,{"c":null}],"x"]},"d":{"e":{"f":{"g":"deep"}}}},
     "text":"quote \" backslash \\ ctl \u0001 \u00e9 \u4e2d \ud83d\ude00 bad \ud800 end",
     "中文键":"值","dup":1,"dup":2},
    null,
    {"id":"r4")";
  // Enough records to fill several blocks of the page's memory, and one value larger than a block.
  for (int i = 0; i < 3000; ++i) {
    // Value lengths cycle from 0 to 699: k0 is empty, k699 has 699 bytes and k700 is empty again.
    // The 3000 values add up to about 1 MB.
    records += R"(,"k)" + std::to_string(i) + R"(":")" + std::string(static_cast<std::size_t>(i % 700), 'v') + "\"";
  }
  // Adds a single value of 3 MiB and then closes the open object and the list.
  records += R"(,"huge":")" + std::string(3u << 20, 'h') + R"("}])";
  const std::string text = R"({"table":"t","records":)" + records + "}";

  // The reference parses the bare list, without the page around it.
  kiln::Result<boost::json::value> plain = j::Parse(records);
  ASSERT_TRUE(plain.ok()) << plain.error().Text();
  // Declared outside the block so that it outlives the page it is copied from.
  std::optional<boost::json::object> kept;
  {
    kiln::Result<Page> p = j::Decode<Page>(text);
    ASSERT_TRUE(p.ok()) << p.error().Text();
    const boost::json::array& want = plain->as_array();
    ASSERT_EQ(p->Records.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
      const boost::json::object none;
      // A null record becomes an empty object in the page, while the plain parse keeps it null, so
      // that one is compared with an empty object.
      EXPECT_EQ(p->Records[i], want[i].is_null() ? none : want[i].as_object()) << i;
    }
    // When a key is repeated, the last value wins.
    EXPECT_EQ(p->Records[1].at("dup"), 2);

    kiln::Result<std::string> again = j::Encode(*p);
    ASSERT_TRUE(again.ok());
    kiln::Result<Page> round = j::Decode<Page>(*again);
    ASSERT_TRUE(round.ok()) << round.error().Text();
    ASSERT_EQ(round->Records.size(), p->Records.size());
    // Compares the objects and not the text, as escapes and numbers may be written differently
    // from the source.
    for (std::size_t i = 0; i < p->Records.size(); ++i) EXPECT_EQ(round->Records[i], p->Records[i]) << i;

    // The copy must own its memory. If it still pointed into the page, the comparison after this
    // block would read freed memory.
    kept = p->Records[1];
  }
  EXPECT_EQ(*kept, plain->as_array()[1].as_object());

  // The samples are a list cut off inside a record, an object where the list belongs, and a number
  // as a record. A null record is accepted, but 7 is not.
  for (const std::string bad : {R"({"records":[{"id":"r1"},{"id":]})", R"({"records":{"id":"r1"}})",
                                R"({"records":[{"id":"r1"},7]})"}) {
    EXPECT_FALSE(j::Decode<Page>(bad).ok()) << bad;
  }
  kiln::Result<Page> none = j::Decode<Page>(R"({"records":null})");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->Records.empty());
}

// The two nested documents are kept as source text, not parsed and rewritten.
TEST(RecordsDecode, SchemaKeepsRawBytes) {
  // The odd spacing and the line break would be lost by parsing and writing again, so they show
  // that the text is a true copy.
  const std::string definition = "{ \"name\" : \"qeva_space_rooms\",\n  \"fields\": [ ] }";
  const std::string policy = "{\"create_mode\":\"forward\"}";
  const std::string text =
      R"({"schema_contract_version":"terminal.schema.v1","collections":[{)"
      R"("collection":"qeva_space_rooms","schema_version":3,"kiln_collection":)" +
      definition + R"(,"mutation_policy": )" + policy +
      R"( ,"relation_dependencies":["qeva_space_floors"]}]})";
  kiln::Result<SchemaResponse> s = j::Decode<SchemaResponse>(text);
  ASSERT_TRUE(s.ok()) << s.error().Text();
  ASSERT_EQ(s->Collections.size(), 1u);
  const CollectionSchema& c = s->Collections[0];
  EXPECT_EQ(c.SchemaVersion, 3);
  // The captured text runs from the opening to the closing brace. The blanks placed around the
  // policy in the input are not part of it.
  EXPECT_EQ(c.Definition.text, definition);
  EXPECT_EQ(c.MutationPolicy.text, policy);
  EXPECT_EQ(c.Dependencies, std::vector<std::string>{"qeva_space_floors"});

  // A policy is decoded separately, from text of the kind kept above.
  kiln::Result<MutationPolicy> mp = j::Decode<MutationPolicy>(
      R"({"create_mode":"forward","fields":{"name":{"mode":"direct","business_api":"/x"}}})");
  ASSERT_TRUE(mp.ok()) << mp.error().Text();
  EXPECT_EQ(mp->Fields.at("name").BusinessAPI, "/x");
}

// Items tells "not given" from "given but empty": a missing key and null leave it unset, while []
// gives a list of size zero.
TEST(RecordsDecode, SpaRechargeAppsItemsMissingVersusEmpty) {
  struct Case {
    std::string text;
    bool wantOK;
    std::optional<std::size_t> wantItems;
  };
  // checked_at may be missing, but when present it must be a timestamp in text form, so both
  // "yesterday" and the number 12 fail.
  const Case cases[] = {
      {R"({"hotel_id":"h1","checked_at":"2026-12-17T08:00:00Z"})", true, std::nullopt},
      {R"({"items":null})", true, std::nullopt},
      {R"({"items":[]})", true, 0},
      {R"({"items":[{"app_code":"spa_web","recharge_enabled":true,"reason":"allowed"}]})", true, 1},
      {R"({"checked_at":"yesterday"})", false, std::nullopt},
      {R"({"checked_at":12})", false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    kiln::Result<SpaRechargeApps> a = j::Decode<SpaRechargeApps>(c.text);
    // Asserted, because the lines below read the record and a mismatch would leave nothing to
    // read.
    ASSERT_EQ(a.ok(), c.wantOK) << a.error().Text();
    if (!a.ok()) continue;
    EXPECT_EQ(a->Items.has_value(), c.wantItems.has_value());
    if (c.wantItems) {
      EXPECT_EQ(a->Items->size(), *c.wantItems);
    }
  }
  kiln::Result<SpaRechargeApps> a =
      j::Decode<SpaRechargeApps>(R"({"checked_at":"2026-12-17T16:00:00.5+08:00"})");
  ASSERT_TRUE(a.ok());
  // 16:00:00.5 at +08:00 is 08:00:00.5 in UTC, so the time is the instant, separate from the text
  // it came from.
  EXPECT_EQ(kiln::FormatRFC3339Nano(a->CheckedAt.time), "2026-12-17T08:00:00.5Z");
  // Written back as the upstream wrote it, offset included.
  EXPECT_EQ(*j::Encode(*a), R"({"hotel_id":"","items":null,"checked_at":"2026-12-17T16:00:00.5+08:00"})");
  EXPECT_TRUE(j::Decode<SpaRechargeApps>("{}")->CheckedAt.time.IsZero());
}

// Compares the complete output, so moving a field or starting to write an empty one breaks this
// test.
TEST(RecordsEncode, ManifestFieldOrderAndOmittedFields) {
  Manifest m;
  m.ProtocolVersion = "terminal.v2";
  m.TokenIssuer = "qeva";
  m.SourceInstance = "src-1";
  m.SourceGeneration = 2;
  m.TerminalID = "t1";
  m.TerminalCode = "T-1";
  m.AppCode = "slot";
  // The three empty strings must disappear from the output, leaving app_id, app_code and primary
  // for this entry.
  m.ConsumerApps = {{"", "a1", "spa_web", "", "", true}};
  m.ManifestVersion = 12;
  m.PollMinutes = 5;
  m.Tables = {{"qeva_space_rooms", "c1", 1, 100, "3", "s", "p"}};
  kiln::Result<std::string> out = j::Encode(m);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(
      *out,
      R"({"protocol_version":"terminal.v2","token_issuer":"qeva","source_instance_id":"src-1",)"
      R"("source_generation":2,"terminal_id":"t1","terminal_code":"T-1","app_code":"slot",)"
      R"("consumer_apps":[{"app_id":"a1","app_code":"spa_web","primary":true}],)"
      R"("manifest_version":12,"poll_minutes":5,"tables":[{"collection":"qeva_space_rooms",)"
      R"("collection_id":"c1","sort":1,"latest_version":100,"schema_version":"3",)"
      R"("schema_sha256":"s","mutation_policy_sha256":"p"}]})");

  // With a namespace present, storage_namespaces becomes the first key of the manifest; without
  // one, the key was absent above. Inside the policy an empty reader_apps is still written as [],
  // whereas the empty string before it is dropped.
  m.StorageNamespaces = {
      {"misc",
       "misc_",
       {"spa_web"},
       {{"misc_rooms", "spa_web", "hotel", "hotel_id", "", {}, {"spa_web"}, "1"}}}};
  m.ConsumerApps[0].StorageNamespace = "misc";
  m.ConsumerApps[0].LocalPrefix = "misc_";
  out = j::Encode(m);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(
      out->rfind(R"({"storage_namespaces":[{"id":"misc","prefix":"misc_","members":["spa_web"],)"
                 R"("policies":[{"collection":"misc_rooms","owner_app":"spa_web",)"
                 R"("scope_type":"hotel","hotel_field":"hotel_id","reader_apps":[],)"
                 R"("writer_apps":["spa_web"],"schema_version":"1"}]}],)",
                 0),
      0u)
      << *out;
  // The two strings that were empty before now appear, with storage_namespace ahead of app_id and
  // local_prefix after app_code.
  EXPECT_NE(out->find(R"({"storage_namespace":"misc","app_id":"a1","app_code":"spa_web",)"
                      R"("local_prefix":"misc_","primary":true})"),
            std::string::npos)
      << *out;

  // What the slot writes reads back to the same record.
  kiln::Result<Manifest> back = j::Decode<Manifest>(*out);
  ASSERT_TRUE(back.ok());
  // Encoding the decoded record again and comparing texts covers its written fields without
  // needing an equality operator for Manifest.
  kiln::Result<std::string> again = j::Encode(*back);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *out);
}

TEST(RecordsEncode, StatusReport) {
  StatusReport r;
  r.PluginVersion = "1.2.0";
  r.Platform = "windows/amd64";
  r.State = "syncing";
  r.ManifestVersion = 3;
  // qeva_b is added before qeva_a, but the output lists qeva_a first because tables are written in
  // key order. qeva_b's unset last sync time is left out.
  r.Tables["qeva_b"] = {BatchProgress{42.5, 7}, 5, 7, "syncing", "", ""};
  // A table without batch progress omits that key altogether instead of writing null.
  r.Tables["qeva_a"] = {std::nullopt, 7, 7, "ready", "", "2026-12-17T08:00:00Z"};
  kiln::Result<std::string> out = j::Encode(r);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out,
            R"({"plugin_version":"1.2.0","platform":"windows/amd64","state":"syncing",)"
            R"("manifest_version":3,"tables":{"qeva_a":{"applied":7,"target":7,"status":"ready",)"
            R"("last_sync_at":"2026-12-17T08:00:00Z"},"qeva_b":{"batch_progress":{"percent":42.5,)"
            R"("version":7},"applied":5,"target":7,"status":"syncing"}}})");

  // The top-level fields are written even when unset, with an empty table map as {} and not null.
  StatusReport empty;
  out = j::Encode(empty);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out,
            R"({"plugin_version":"","platform":"","state":"","manifest_version":0,"tables":{}})");
}

// Empty strings drop out one by one: create_mode is written without an API beside it, while
// update_mode keeps the update_api that was set. Field "z" shrinks to its mode, and "a" comes
// before it in key order.
TEST(RecordsEncode, MutationPolicyOmitsEmptyHandlers) {
  MutationPolicy p;
  p.CreateMode = "forward";
  p.UpdateMode = "forward";
  p.UpdateAPI = "/api/x";
  p.DeleteMode = "deny";
  p.Fields["z"] = {"direct", "", ""};
  p.Fields["a"] = {"handler", "h1", "/b"};
  kiln::Result<std::string> out = j::Encode(p);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out, R"({"create_mode":"forward","update_mode":"forward","update_api":"/api/x",)"
                  R"("delete_mode":"deny","fields":{"a":{"mode":"handler","handler":"h1",)"
                  R"("business_api":"/b"},"z":{"mode":"direct"}}})");
}

}  // namespace
}  // namespace slot::upstream
