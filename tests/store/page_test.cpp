/*
 * Checks what ApplyPage writes when a page of synced records meets the rows already stored. The
 * fixture puts triggers on the mirrored table, so a test can compare the exact inserts and column
 * updates of a page, along with the written and skipped counts and the final rows. Most tests
 * apply a base page, empty the log with TakeLog, apply a second page and look at the log again.
 * The later tests cover the collection's state row and the errors for collections that cannot take
 * a page.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <map>

#include "kiln/db/collections.h"
#include "store/store.h"
#include "store_test_util.h"

namespace slot::store {
namespace {

using testing::MakeSchema;
using testing::StoreTest;
namespace json = boost::json;

// Holds a column of each type whose conversion and comparison matter here: text, number, bool,
// JSON, single and multiple select, single and multiple file, date. items_sync_ver is the column
// that receives a record's sync_version.
constexpr std::string_view kItemsDefinition =
    R"({"id":"pbc_items0000001","name":"qeva_items","type":"base","fields":[)"
    R"({"id":"f_title","name":"title","type":"text"},)"
    R"({"id":"f_price","name":"price","type":"number"},)"
    R"({"id":"f_active","name":"active","type":"bool"},)"
    R"({"id":"f_extra","name":"extra","type":"json"},)"
    R"({"id":"f_tags","name":"tags","type":"select","values":["a","b","c"],"maxSelect":3},)"
    R"({"id":"f_kind","name":"kind","type":"select","values":["x","y"],"maxSelect":1},)"
    R"({"id":"f_photo","name":"photo","type":"file","maxSelect":1},)"
    R"({"id":"f_photos","name":"photos","type":"file","maxSelect":5},)"
    R"({"id":"f_opened","name":"opened","type":"date"},)"
    R"({"id":"f_secret","name":"secret","type":"text","hidden":true},)"
    R"({"id":"f_ver","name":"items_sync_ver","type":"number"}]})";

// Returns copies, since the parsed document ends with the function. Anything but an array of
// objects makes boost::json throw.
std::vector<json::object> Records(std::string_view jsonArray) {
  const json::value doc = json::parse(jsonArray);
  std::vector<json::object> out;
  for (const auto& v : doc.as_array()) out.push_back(v.as_object());
  return out;
}

// The mirrored collection qeva_items with its state row, and triggers that log every insert and
// every column an update sets, so a test sees exactly which statements a page ran.
class PageTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    ASSERT_FALSE(store_->ApplySchemas("terminal.schema.v1",
                                      {MakeSchema("qeva_items", "pbc_items0000001", std::string(kItemsDefinition))}));
    ASSERT_TRUE(store_->State("qeva_items").ok());
    // SQLite runs a trigger inside the transaction of the statement that fired it, so a page that
    // is rolled back leaves no lines here.
    Exec("CREATE TABLE write_log (op TEXT, rid TEXT, col TEXT)");
    Exec("CREATE TRIGGER log_insert AFTER INSERT ON qeva_items BEGIN "
         "INSERT INTO write_log VALUES ('insert', NEW.id, ''); END");
    auto coll = db::FindCollectionByNameOrId(db_, "qeva_items");
    ASSERT_TRUE(coll.ok());
    // AFTER UPDATE OF fires when a statement's SET names the column, even if the value stays the
    // same. A log line therefore proves that the column was written, and a needless write is seen
    // too.
    for (const auto& f : (*coll)->fields) {
      if (f.name == "id") continue;
      Exec("CREATE TRIGGER log_update_" + f.name + " AFTER UPDATE OF \"" + f.name +
           "\" ON qeva_items BEGIN INSERT INTO write_log VALUES ('update', NEW.id, '" + f.name + "'); END");
    }
  }
  void Exec(const std::string& sql) {
    auto n = db_.NewQuery(sql).Execute();
    ASSERT_TRUE(n.ok()) << n.error().Text();
  }
  // The statements logged since the last call, as "insert r1" and "update r1 title".
  std::vector<std::string> TakeLog() {
    std::vector<std::string> out;
    // rowid gives the order in which lines were logged. SQLite does not define the order of
    // several triggers fired by one statement, so the tests sort the log before comparing it.
    auto rows = db_.NewQuery("SELECT op, rid, col FROM write_log ORDER BY rowid").All();
    EXPECT_TRUE(rows.ok());
    for (const auto& r : *rows) {
      out.push_back(r.Text("op") + " " + r.Text("rid") + (r.Text("col").empty() ? "" : " " + r.Text("col")));
    }
    // Emptying the log lets a test call TakeLog just to discard what its preparation wrote.
    Exec("DELETE FROM write_log");
    return out;
  }
  // On a failed read the test is marked as failed and an empty row is returned, so the caller goes
  // on; ASSERT cannot be used in a function that returns a value.
  db::Row Row(std::string_view id) {
    auto row = db_.NewQuery("SELECT * FROM qeva_items WHERE id={:id}").Bind("id", id).One();
    EXPECT_TRUE(row.ok()) << id;
    return row.ok() ? *row : db::Row();
  }
  // Target and cursor are fixed because most tests look only at records. With complete left false
  // the page counts as one of several, and the state stays at syncing.
  Error Apply(std::string_view records, PageStats* stats = nullptr, bool complete = false) {
    return store_->ApplyPage("qeva_items", 10, "next", complete, Records(records), stats);
  }
};

TEST_F(PageTest, RecordCases) {
  struct Case {
    std::string_view name;
    std::string_view records;
    std::vector<std::string> log;
    int64_t written, skipped;
  };
  // The cases build on each other and must stay in this order. A record below the stored version
  // is skipped, one at the same version is still compared and writes only the columns that differ,
  // and one above it writes the version as well. Version 6.9 is stored as 6, which is why the next
  // case, with version 6, logs no items_sync_ver. For r2 named three times, the insert and the
  // update count as written and the late version 1 as skipped.
  const Case cases[] = {
      {"new record; unknown keys and expand ignored",
       R"([{"id":"r1","sync_version":5,"title":"A","price":1.5,"active":true,"extra":{"k":[1,2]},"tags":["a","b"],)"
       R"("kind":"x","photo":"p.png","photos":["a.png","b.png"],"opened":"2026-01-02T03:04:05.678Z","secret":"s",)"
       R"("nope":1,"expand":{"x":1},"collectionName":"other"}])",
       {"insert r1"}, 1, 0},
      {"lower version skipped", R"([{"id":"r1","sync_version":4,"title":"B"}])", {}, 0, 1},
      {"equal version, same values: no statement",
       R"([{"id":"r1","sync_version":5,"title":"A","price":1.5,"active":true,"extra":{"k":[1,2]},"tags":["a","b"],)"
       R"("kind":"x","photo":"p.png","photos":["a.png","b.png"],"opened":"2026-01-02T03:04:05.678Z","secret":"s"}])",
       {}, 0, 1},
      {"equal version, one changed column", R"([{"id":"r1","sync_version":5,"title":"C"}])", {"update r1 title"}, 1, 0},
      {"higher version: the changed columns and the version",
       R"([{"id":"r1","sync_version":6.9,"title":"C","price":2}])",
       {"update r1 items_sync_ver", "update r1 price"}, 1, 0},
      {"list, date and JSON changes are seen",
       R"([{"id":"r1","sync_version":6,"tags":["a","c"],"opened":"2026-01-02T03:04:05.679Z","extra":{"k":[1,3]},)"
       R"("photos":["a.png","b.png"]}])",
       {"update r1 extra", "update r1 opened", "update r1 tags"}, 1, 0},
      {"same id twice in one page",
       R"([{"id":"r2","sync_version":1,"title":"X"},{"id":"r2","sync_version":2,"title":"Y"},)"
       R"({"id":"r2","sync_version":1,"title":"Z"}])",
       {"insert r2", "update r2 items_sync_ver", "update r2 title"}, 2, 1},
      {"numeric id", R"([{"id":12,"sync_version":1}])", {"insert 12"}, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PageStats stats;
    // Stats are fresh for each case, so the counts belong to this page alone.
    ASSERT_FALSE(Apply(c.records, &stats));
    std::vector<std::string> log = TakeLog();
    std::sort(log.begin(), log.end());
    std::vector<std::string> want = c.log;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(log, want);
    EXPECT_EQ(stats.written, c.written);
    EXPECT_EQ(stats.skipped, c.skipped);
  }
  db::Row r1 = Row("r1");
  EXPECT_EQ(r1.Text("title"), "C");
  EXPECT_EQ(r1.Double("price"), 2);
  EXPECT_EQ(r1.Int("items_sync_ver"), 6);
  // Only the first page named active; later records without the key left the column alone.
  EXPECT_EQ(r1.Int("active"), 1);
  EXPECT_EQ(r1.Text("extra"), R"({"k":[1,3]})");
  EXPECT_EQ(r1.Text("tags"), R"(["a","c"])");
  EXPECT_EQ(r1.Text("photos"), R"(["a.png","b.png"])");
  // The date is stored with a space in place of the T, so comparing it with an incoming value
  // needs the converted form.
  EXPECT_EQ(r1.Text("opened"), "2026-01-02 03:04:05.679Z");
  EXPECT_EQ(Row("r2").Text("title"), "Y");
}

TEST_F(PageTest, BadRecordsFailThePageAndWriteNothing) {
  ASSERT_FALSE(Apply(R"([{"id":"r0","sync_version":1,"title":"keep"}])"));
  const std::string before = Snapshot();
  // Each page starts with a good record, so nothing before the bad one may survive. Bad ids are
  // missing, empty or null; bad versions are a string, missing, null, a bool, or 1e300, which no
  // 64-bit integer can hold. In the last two pages the good record names the stored r0, once
  // unchanged and once with a newer version.
  for (std::string_view bad : {R"([{"id":"r1","sync_version":1},{"sync_version":1}])",
                               R"([{"id":"r1","sync_version":1},{"id":"","sync_version":1}])",
                               R"([{"id":"r1","sync_version":1},{"id":null,"sync_version":1}])",
                               R"([{"id":"r1","sync_version":1},{"id":"r2","sync_version":"2"}])",
                               R"([{"id":"r1","sync_version":1},{"id":"r2"}])",
                               R"([{"id":"r1","sync_version":1},{"id":"r2","sync_version":null}])",
                               R"([{"id":"r1","sync_version":1},{"id":"r2","sync_version":true}])",
                               R"([{"id":"r1","sync_version":1},{"id":"r2","sync_version":1e300}])",
                               R"([{"id":"r0","sync_version":1,"title":"keep"},{"id":"r2","sync_version":"2"}])",
                               R"([{"id":"r0","sync_version":2,"title":"new"},{"id":"r2","sync_version":"2"}])"}) {
    SCOPED_TRACE(bad);
    Error err = Apply(bad);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), "同步记录缺少id或sync_version");
    EXPECT_EQ(Snapshot(), before);
  }
}

// Each record of an existing row named several times in one page is compared with what the records
// before it wrote, whether the first of them changes the row or not.
TEST_F(PageTest, ExistingRowNamedSeveralTimes) {
  ASSERT_FALSE(Apply(R"([{"id":"r1","sync_version":1,"title":"A"},{"id":"r2","sync_version":1,"title":"B"}])"));
  TakeLog();
  PageStats stats;
  // In order: r2 is unchanged and skipped; r1 goes to version 2 and title C; r2 takes title D at
  // the same version; r1 repeats what was just written and is skipped; r1 at version 1 is now
  // older and is skipped; r1 takes title A at version 2. That makes three written and three
  // skipped.
  ASSERT_FALSE(Apply(R"([{"id":"r2","sync_version":1,"title":"B"},{"id":"r1","sync_version":2,"title":"C"},)"
                     R"({"id":"r2","sync_version":1,"title":"D"},{"id":"r1","sync_version":2,"title":"C"},)"
                     R"({"id":"r1","sync_version":1,"title":"Z"},{"id":"r1","sync_version":2,"title":"A"}])",
                     &stats));
  std::vector<std::string> log = TakeLog();
  std::sort(log.begin(), log.end());
  EXPECT_EQ(log, (std::vector<std::string>{"update r1 items_sync_ver", "update r1 title", "update r1 title",
                                           "update r2 title"}));
  EXPECT_EQ(stats.written, 3);
  EXPECT_EQ(stats.skipped, 3);
  EXPECT_EQ(Row("r1").Text("title"), "A");
  EXPECT_EQ(Row("r1").Int("items_sync_ver"), 2);
  EXPECT_EQ(Row("r2").Text("title"), "D");
}

// Records of one page need not list their keys in the same order or number.
TEST_F(PageTest, RecordsWithKeysInDifferentOrders) {
  ASSERT_FALSE(Apply(R"([{"id":"r1","sync_version":1,"title":"A","price":1},{"id":"r2","sync_version":1,"title":"B"}])"));
  TakeLog();
  PageStats stats;
  // The last record repeats r1 with its keys in another order. It equals what the first record
  // just wrote, so it is the one skipped. r2 has its keys reversed and gains a price that its
  // stored row was never given.
  ASSERT_FALSE(Apply(R"([{"id":"r1","sync_version":1,"title":"A","price":2},{"price":3,"title":"B","sync_version":1,"id":"r2"},)"
                     R"({"sync_version":1,"id":"r3","title":"C"},{"title":"A","id":"r1","sync_version":1,"price":2}])",
                     &stats));
  std::vector<std::string> log = TakeLog();
  std::sort(log.begin(), log.end());
  EXPECT_EQ(log, (std::vector<std::string>{"insert r3", "update r1 price", "update r2 price"}));
  EXPECT_EQ(stats.written, 3);
  EXPECT_EQ(stats.skipped, 1);
  EXPECT_EQ(Row("r2").Double("price"), 3);
  EXPECT_EQ(Row("r2").Text("title"), "B");
  EXPECT_EQ(Row("r3").Text("title"), "C");
}

// New rows take each value from its own key wherever the key stands in the record, while skipped
// keys (the version, the collection's names, unknown names) stand where another record has a field.
TEST_F(PageTest, NewRecordsWithKeysInDifferentOrders) {
  // In n3 and n4 a skipped key stands third, where n1 has its title, so values matched by position
  // would land in the wrong column. The title inside expand in n5 must not be taken for the
  // record's own.
  ASSERT_FALSE(Apply(R"([{"id":"n1","sync_version":1,"title":"A","price":1,"active":true},)"
                     R"({"title":"B","id":"n2","price":2,"sync_version":1},)"
                     R"({"id":"n3","sync_version":1,"collectionName":"qeva_items","title":"C"},)"
                     R"({"id":"n4","sync_version":1,"unknown":"zz","price":4,"title":"D"},)"
                     R"({"price":5,"expand":{"title":"no"},"id":"n5","title":"E","sync_version":1,"active":false},)"
                     R"({"id":"n6","sync_version":1,"active":true,"collectionId":"pbc_items0000001","price":6}])"));
  // Fields that a new record does not name come out as an empty text, 0 or false: n3 has no price,
  // and n6 has no title.
  const struct {
    std::string_view id;
    std::string_view title;
    double price;
    bool active;
  } want[] = {{"n1", "A", 1, true},  {"n2", "B", 2, false}, {"n3", "C", 0, false},
              {"n4", "D", 4, false}, {"n5", "E", 5, false}, {"n6", "", 6, true}};
  for (const auto& w : want) {
    const db::Row row = Row(w.id);
    EXPECT_EQ(row.Text("title"), w.title) << w.id;
    EXPECT_EQ(row.Double("price"), w.price) << w.id;
    EXPECT_EQ(row.Int("active") != 0, w.active) << w.id;
    EXPECT_EQ(row.Double("items_sync_ver"), 1) << w.id;
  }
}

// Existing rows are read by one scan of the page's id range when that range holds few other rows,
// else by a lookup per id; both reads give the same writes.
TEST_F(PageTest, ExistingRowsReadByRangeOrByLookups) {
  std::string first = "[";
  // Gives r0 to r9 with titles t0 to t9, with a comma before each record but the first. Doubled
  // braces are fmt's way of writing one.
  for (int i = 0; i < 10; ++i) first += fmt::format(R"({}{{"id":"r{}","sync_version":1,"title":"t{}"}})", i ? "," : "", i, i);
  ASSERT_FALSE(Apply(first + "]"));
  TakeLog();
  struct Case {
    std::string_view name;
    std::string_view records;
    bool rangeScan;
    std::vector<std::string> log;
  };
  // Ids compare as text, so r55 falls between r5 and r6 and the range still holds no unnamed row.
  // From r0 to r9 the range would read every stored row for two ids, and from r1 to r8 nearly as
  // many, so both use lookups. The pages are applied in turn to the same rows, and each expected
  // log is written in sorted order because only the actual log is sorted.
  const Case cases[] = {
      {"neighbours: range", R"([{"id":"r4","sync_version":1,"title":"t4"},{"id":"r3","sync_version":1,"title":"x3"}])",
       true, {"update r3 title"}},
      {"neighbours and a new id: range",
       R"([{"id":"r5","sync_version":1,"title":"x5"},{"id":"r55","sync_version":1},{"id":"r6","sync_version":1,"title":"t6"}])",
       true, {"insert r55", "update r5 title"}},
      {"far apart: lookups", R"([{"id":"r9","sync_version":1,"title":"x9"},{"id":"r0","sync_version":1,"title":"t0"}])",
       false, {"update r9 title"}},
      {"far apart, named twice: lookups",
       R"([{"id":"r1","sync_version":2,"title":"x1"},{"id":"r8","sync_version":1,"title":"t8"},)"
       R"({"id":"r1","sync_version":2,"title":"y1"}])",
       false, {"update r1 items_sync_ver", "update r1 title", "update r1 title"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool lookups = false;
    instance_->SetStatementHook([&](std::string_view sql) {
      // The lookup statement is recognised by json_each in its SQL. If that query is rewritten
      // without it, this test can no longer tell the two reads apart.
      if (sql.find("json_each") != std::string_view::npos) lookups = true;
    });
    ASSERT_FALSE(Apply(c.records));
    // The hook holds a reference to lookups, which ends with this pass of the loop, so it is taken
    // off here. That also keeps the log queries below from reaching it.
    instance_->SetStatementHook({});
    EXPECT_EQ(lookups, !c.rangeScan);
    std::vector<std::string> log = TakeLog();
    std::sort(log.begin(), log.end());
    EXPECT_EQ(log, c.log);
  }
  EXPECT_EQ(Row("r1").Text("title"), "y1");
  EXPECT_EQ(Row("r3").Text("title"), "x3");
  EXPECT_EQ(Row("r9").Text("title"), "x9");
}

// A page whose ids ascend is matched with the rows as they are read; any other order indexes its
// ids. The same records in either order write the same.
TEST_F(PageTest, RecordOrderDoesNotChangeTheWrites) {
  const std::string base = R"([{"id":"r1","sync_version":1,"title":"a"},{"id":"r2","sync_version":1,"title":"b"},)"
                           R"({"id":"r3","sync_version":1,"title":"c"},{"id":"r4","sync_version":3,"title":"d"},)"
                           R"({"id":"r5","sync_version":1,"title":"e"},{"id":"r6","sync_version":1,"title":"f"}])";
  // Unchanged, changed, older, new between and after existing ids; r3 and r5 exist but are not named.
  const std::vector<std::string> records = {
      R"({"id":"r1","sync_version":1,"title":"a"})", R"({"id":"r2","sync_version":2,"title":"B"})",
      R"({"id":"r35","sync_version":1,"title":"new"})", R"({"id":"r4","sync_version":2,"title":"old"})",
      R"({"id":"r6","sync_version":1,"title":"f"})", R"({"id":"r7","sync_version":1})"};
  // The defaulted comparison covers the log, both counts and the rows, so two orders are equal
  // only if all of these agree.
  struct Outcome {
    std::vector<std::string> log;
    int64_t written = 0, skipped = 0;
    std::string rows;
    bool operator==(const Outcome&) const = default;
  };
  // Rebuilds the same starting rows, applies the records in the given order and returns what
  // happened. The indexes refer to the records list above.
  const auto applyInOrder = [&](const std::vector<size_t>& order) {
    Outcome out;
    // ResetTable also removes the state row, and a page without one fails, so State must be called
    // before the base is applied. The logging triggers stay in place across the reset.
    EXPECT_FALSE(store_->ResetTable("qeva_items"));
    EXPECT_TRUE(store_->State("qeva_items").ok());
    EXPECT_FALSE(Apply(base));
    // Drops the inserts of the base, which are not part of the outcome.
    TakeLog();
    std::string page = "[";
    // The page starts as a single bracket, so a size above 1 means that a record is already there
    // and a comma is needed.
    for (size_t i : order) page += (page.size() > 1 ? "," : "") + records[i];
    PageStats stats;
    EXPECT_FALSE(Apply(page + "]", &stats));
    out.log = TakeLog();
    std::sort(out.log.begin(), out.log.end());
    out.written = stats.written;
    out.skipped = stats.skipped;
    auto rows = db_.NewQuery("SELECT id, title, items_sync_ver FROM qeva_items ORDER BY id").All();
    EXPECT_TRUE(rows.ok());
    for (const auto& r : *rows) out.rows += r.Text("id") + "=" + r.Text("title") + "@" + r.Text("items_sync_ver") + ";";
    return out;
  };
  const Outcome ascending = applyInOrder({0, 1, 2, 3, 4, 5});
  // r1 and r6 are equal and r4 at version 2 is older than the stored 3, so three are skipped. r2
  // is updated, and r35 and r7 are inserted, so three are written.
  EXPECT_EQ(ascending.log, (std::vector<std::string>{"insert r35", "insert r7", "update r2 items_sync_ver",
                                                     "update r2 title"}));
  EXPECT_EQ(ascending.written, 3);
  EXPECT_EQ(ascending.skipped, 3);
  // As text, r35 sorts between r3 and r4. r7 came without a title and so shows an empty one.
  EXPECT_EQ(ascending.rows, "r1=a@1;r2=B@2;r3=c@1;r35=new@1;r4=d@3;r5=e@1;r6=f@1;r7=@1;");
  // Each id occurs once in the page, so there is no order of versions within an id that a
  // different order could change.
  EXPECT_EQ(applyInOrder({5, 4, 3, 2, 1, 0}), ascending) << "descending";
  EXPECT_EQ(applyInOrder({2, 0, 5, 3, 1, 4}), ascending) << "shuffled";
}

// A page applied over stored rows leaves exactly the rows that applying each id's winning record
// to an empty table gives (the insert path, which compares nothing), and writes only the columns
// that differ, whichever order the page lists its records and keys in.
TEST_F(PageTest, ReappliedPageLeavesWhatAFreshApplicationLeaves) {
  // The numbers inside extra are picked for their text forms, such as 1e-7, -0.0 and 1e21: a JSON
  // column is compared by its text.
  const std::string base =
      R"([{"id":"r1","sync_version":3,"title":"A","price":1.5,"active":true,"extra":{"area":12.5,"v":[0.1,1e-7,-0.0,1e21]},)"
      R"("tags":["a","b"],"kind":"x","photos":["p.png","q.png"],"opened":"2026-01-02T03:04:05.678Z","secret":"s"},)"
      R"({"id":"r2","sync_version":3,"title":"B","price":2,"active":false,"extra":[4.35,"x",null],"tags":["c"],)"
      R"("opened":"2026-03-04T05:06:07.008Z"},)"
      R"({"id":"r3","sync_version":3,"title":"C","price":0.25,"extra":{"n":123456789.125},"kind":"y"}])";
  struct Case {
    std::string_view name;
    std::string_view page;  // records in ascending id order
    std::vector<std::string> log;
  };
  // In the reordered case the price 2.0 equals the stored 2, because price is a number column. In
  // the next, 0.0 in place of -0.0 inside extra does count as a change, and one millisecond is
  // enough for opened. Tags b, a in place of a, b also count, as lists are compared in order. The
  // logs are written in sorted order to match the sorted actual log.
  const Case cases[] = {
      {"unchanged", base, {}},
      {"unchanged, keys reordered",
       R"([{"secret":"s","opened":"2026-01-02T03:04:05.678Z","photos":["p.png","q.png"],"kind":"x","tags":["a","b"],)"
       R"("extra":{"area":12.5,"v":[0.1,1e-7,-0.0,1e21]},"active":true,"price":1.5,"title":"A","sync_version":3,"id":"r1"},)"
       R"({"extra":[4.35,"x",null],"id":"r2","tags":["c"],"price":2.0,"title":"B","sync_version":3,"active":false,)"
       R"("opened":"2026-03-04T05:06:07.008Z"},)"
       R"({"kind":"y","extra":{"n":123456789.125},"title":"C","id":"r3","sync_version":3,"price":0.25}])",
       {}},
      {"one column of each record changed",
       R"([{"id":"r1","sync_version":3,"title":"A","price":1.5,"active":true,"extra":{"area":12.5,"v":[0.1,1e-7,0.0,1e21]},)"
       R"("tags":["a","b"],"kind":"x","photos":["p.png","q.png"],"opened":"2026-01-02T03:04:05.678Z","secret":"s"},)"
       R"({"id":"r2","sync_version":3,"title":"B","price":2,"active":false,"extra":[4.35,"x",null],"tags":["c"],)"
       R"("opened":"2026-03-04T05:06:07.009Z"},)"
       R"({"id":"r3","sync_version":3,"title":"C","price":0.25,"extra":{"n":123456789.126},"kind":"y"}])",
       {"update r1 extra", "update r2 opened", "update r3 extra"}},
      {"several columns changed, one record unchanged",
       R"([{"id":"r1","sync_version":4,"title":"A2","price":1.5,"active":false,"extra":{"area":12.5,"v":[0.1,1e-7,-0.0,1e21]},)"
       R"("tags":["b","a"],"kind":"x","photos":["p.png"],"opened":"2026-01-02T03:04:05.678Z","secret":"s"},)"
       R"({"id":"r2","sync_version":3,"title":"B","price":2,"active":false,"extra":[4.35,"x",null],"tags":["c"],)"
       R"("opened":"2026-03-04T05:06:07.008Z"},)"
       R"({"id":"r3","sync_version":3,"title":"C","price":0.5,"extra":{"n":123456789.125},"kind":"x"}])",
       {"update r1 active", "update r1 items_sync_ver", "update r1 photos", "update r1 tags", "update r1 title",
        "update r3 kind", "update r3 price"}},
      {"partial records: unnamed columns kept",
       R"([{"id":"r1","sync_version":3,"title":"A"},{"id":"r2","sync_version":3,"price":7,"extra":[4.35,"x",null]},)"
       R"({"id":"r3","sync_version":5}])",
       {"update r2 price", "update r3 items_sync_ver"}},
      {"older records change nothing, a new record is inserted",
       R"([{"id":"r1","sync_version":2,"title":"old"},{"id":"r2","sync_version":1,"price":9},)"
       R"({"id":"r25","sync_version":1,"title":"new","extra":{"a":0.5}}])",
       {"insert r25"}},
  };
  // The winning record of each id, merged over the record it replaces: what the stored row holds.
  const auto winners = [&](std::string_view page) {
    // The map keeps the ids ascending and holds one merged record for each.
    std::map<std::string, json::object> rows;
    // Two passes: the first reads base, and the null pointer makes the second read the page.
    for (const auto* records : {&base, static_cast<const std::string*>(nullptr)}) {
      for (const auto& rec : Records(records ? std::string_view(*records) : page)) {
        const std::string id(rec.at("id").as_string());
        auto [it, added] = rows.emplace(id, rec);
        // A new id is already complete after emplace. An older record loses; one of equal version
        // still merges, as it does in the store. The versions must be plain integers here, since
        // as_int64 throws for other kinds.
        if (added || rec.at("sync_version").as_int64() < it->second.at("sync_version").as_int64()) continue;
        // Overwrites only the keys that the record names, so a partial record keeps the rest. For
        // r2 with price 7, the title B from base remains.
        for (const auto& kv : rec) it->second[kv.key()] = kv.value();
      }
    }
    json::array out;
    for (auto& [id, rec] : rows) out.emplace_back(std::move(rec));
    return json::serialize(out);
  };
  // Takes all columns with their names, so a wrong value in a column that the log does not mention
  // is seen too.
  const auto rows = [&] {
    std::string out;
    auto all = db_.NewQuery("SELECT * FROM qeva_items ORDER BY id").All();
    EXPECT_TRUE(all.ok());
    for (const auto& r : *all) {
      for (size_t i = 0; i < r.size(); ++i) out += r.Name(i) + "=" + r.At(i).AsText() + ";";
      out += "\n";
    }
    return out;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(store_->ResetTable("qeva_items"));
    ASSERT_TRUE(store_->State("qeva_items").ok());
    // The table is empty and each id occurs once, so this page consists of inserts only.
    ASSERT_FALSE(Apply(winners(c.page)));
    const std::string fresh = rows();
    TakeLog();
    for (bool reversed : {false, true}) {
      SCOPED_TRACE(reversed ? "records in descending order" : "records in ascending order");
      // Each direction starts again from base; otherwise the second would meet rows that the first
      // had already changed and log nothing.
      ASSERT_FALSE(store_->ResetTable("qeva_items"));
      ASSERT_TRUE(store_->State("qeva_items").ok());
      ASSERT_FALSE(Apply(base));
      TakeLog();
      json::array page;
      for (auto& rec : Records(c.page)) page.emplace_back(std::move(rec));
      // Reversing is harmless to the expected result because no page names an id twice.
      if (reversed) std::reverse(page.begin(), page.end());
      ASSERT_FALSE(Apply(json::serialize(page)));
      std::vector<std::string> log = TakeLog();
      std::sort(log.begin(), log.end());
      EXPECT_EQ(log, c.log);
      // Row for row the same as the insert-only result, whichever way the values got there.
      EXPECT_EQ(rows(), fresh);
    }
  }
}

TEST_F(PageTest, ApplyingTheSamePageTwiceChangesNothing) {
  // Many values arrive in a form other than the stored one: "true" for a bool, "3.25" for a
  // number, a single text for a list, a list for a single choice, a date with a +08:00 offset, and
  // nulls. Compared unconverted they would look changed each time, so the second run proves that
  // the comparison is with the converted value.
  const std::string_view page =
      R"([{"id":"r1","sync_version":1,"title":"A","price":1e21,"active":"true","extra":[1,"x",null,{"b":1,"a":2}],)"
      R"("tags":"a","kind":["y"],"photo":["one.png"],"photos":"p.png","opened":"2026-01-02 03:04:05Z","secret":7},)"
      R"({"id":"r2","sync_version":2,"title":12.5,"price":"3.25","active":0,"extra":"text","tags":["a","","c"],)"
      R"("opened":"2026-01-02T03:04:05.123456+08:00"},)"
      R"({"id":"r3","sync_version":3,"title":null,"price":null,"active":null,"extra":null,"tags":null,"opened":null,)"
      R"("items_sync_ver":99}])";
  PageStats first;
  ASSERT_FALSE(Apply(page, &first));
  EXPECT_EQ(first.written, 3);
  TakeLog();
  const std::string before = Snapshot();
  PageStats second;
  ASSERT_FALSE(Apply(page, &second));
  EXPECT_EQ(second.written, 0);
  // The versions are equal the second time, so these records are skipped because their values
  // match, not because they are old.
  EXPECT_EQ(second.skipped, 3);
  EXPECT_TRUE(TakeLog().empty());
  EXPECT_EQ(Snapshot(), before);
  EXPECT_EQ(Row("r3").Int("items_sync_ver"), 3) << "the version field takes sync_version";
}

TEST_F(PageTest, StateTransitions) {
  // With complete false the page records the target and the cursor, but Applied stays at 0 and
  // LastSync stays unset until the range is finished.
  ASSERT_FALSE(store_->ApplyPage("qeva_items", 10, "c1", false, Records(R"([{"id":"r1","sync_version":1}])")));
  auto s = store_->ExistingState("qeva_items");
  EXPECT_EQ(s->Status, "syncing");
  EXPECT_EQ(s->Cursor, "c1");
  EXPECT_EQ(s->Target, 10);
  EXPECT_EQ(s->Applied, 0);
  EXPECT_TRUE(s->LastSync.IsZero());

  // An empty last page runs no query on the collection and still completes the range.
  ASSERT_FALSE(store_->SetState({"qeva_items", 0, 10, "c1", "failed", "boom", kiln::Time()}));
  // Taken before the call, so LastSync may not be earlier; the two are compared in whole
  // milliseconds.
  const kiln::Time before = kiln::Now();
  ASSERT_FALSE(store_->ApplyPage("qeva_items", 10, "", true, {}));
  s = store_->ExistingState("qeva_items");
  EXPECT_EQ(s->Status, "ready");
  EXPECT_EQ(s->Cursor, "");
  EXPECT_EQ(s->LastError, "");
  EXPECT_EQ(s->Applied, 10);
  EXPECT_EQ(s->Target, 10);
  EXPECT_GE(s->LastSync.UnixMilli(), before.UnixMilli());
}

TEST_F(PageTest, MissingStateRowFailsThePage) {
  // Removes the state row that SetUp made. ApplyPage requires the row and does not create it, and
  // the record must not be stored either.
  ASSERT_FALSE(store_->ResetTable("qeva_items"));
  Error err = Apply(R"([{"id":"r1","sync_version":1}])");
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(db::ErrNoRows()));
  EXPECT_EQ(Count("qeva_items"), 0);
}

TEST_F(PageTest, CollectionErrors) {
  // This collection was never given to ApplySchemas. The page has no records, so the check must
  // come before any record is looked at.
  Error err = store_->ApplyPage("qeva_floors", 1, "", true, {});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "QEVA Collection qeva_floors尚未应用结构");

  // A local table with a version field is not a mirror.
  db::Collection local = db::Collection::NewBase("tav3_notes");
  db::Field ver;
  ver.id = "f_nv";
  ver.name = "notes_sync_ver";
  ver.type = db::FieldType::kNumber;
  local.fields.push_back(ver);
  ASSERT_FALSE(db::SaveCollection(db_, local));
  // Gives the local table a state row, so the refusal below cannot be put down to a missing one.
  ASSERT_TRUE(store_->State("tav3_notes").ok());
  err = store_->ApplyPage("tav3_notes", 1, "", true, Records(R"([{"id":"n1","sync_version":1}])"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "QEVA Collection tav3_notes尚未应用结构");
  EXPECT_EQ(Count("tav3_notes"), 0);

  // qeva_items is listed again because a collection left out of the applied list is retired.
  ASSERT_FALSE(store_->ApplySchemas(
      "terminal.schema.v1",
      {MakeSchema("qeva_items", "pbc_items0000001", std::string(kItemsDefinition)),
       MakeSchema("qeva_plain", "pbc_plain0000001",
                  R"({"id":"pbc_plain0000001","name":"qeva_plain","fields":[{"id":"f_v","name":"sync_version","type":"number"}]})")}));
  ASSERT_TRUE(store_->State("qeva_plain").ok());
  // qeva_plain is mirrored and has its state row, but its number field is named plain
  // sync_version. That is not accepted as the version column, unlike items_sync_ver, and even an
  // empty page is refused.
  err = store_->ApplyPage("qeva_plain", 1, "", true, {});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "QEVA Collection qeva_plain缺少同步版本字段");
}

}  // namespace
}  // namespace slot::store
