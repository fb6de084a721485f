// Parse+bind and write throughput (releasing the decoded page is not timed) of the JSON layer on a full upstream page: 20000 records of about
// 700 bytes, each with an id, a version and 12 text fields (ASCII codes and times, Chinese names).
//
//   kiln_json_bench --benchmark_counters_tabular=true

#include <benchmark/benchmark.h>

#include <boost/json.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "kiln/json/json.h"

namespace {

namespace j = kiln::json;

// One record of the page. Its JSON form is set by kJsonFields alone, so a member and its table
// entry have to be kept in step by hand.
struct Row {
  std::string id;
  std::int64_t sync_version = 0;
  std::string rooms_no;
  std::string rooms_name;
  std::string rooms_name_en;
  std::string rooms_hotel;
  std::string rooms_building;
  std::string rooms_floor;
  std::string rooms_type;
  std::string rooms_status;
  std::string rooms_remark;
  std::string rooms_tags;
  std::string created;
  std::string updated;

  // Each entry pairs a JSON key with a pointer to the member that holds it. The id entry stays
  // first because pageText() finds record boundaries by searching for an object that opens with
  // that key.
  static constexpr auto kJsonFields = j::Fields(
      j::Field("id", &Row::id), j::Field("sync_version", &Row::sync_version), j::Field("rooms_no", &Row::rooms_no),
      j::Field("rooms_name", &Row::rooms_name), j::Field("rooms_name_en", &Row::rooms_name_en),
      j::Field("rooms_hotel", &Row::rooms_hotel), j::Field("rooms_building", &Row::rooms_building),
      j::Field("rooms_floor", &Row::rooms_floor), j::Field("rooms_type", &Row::rooms_type),
      j::Field("rooms_status", &Row::rooms_status), j::Field("rooms_remark", &Row::rooms_remark),
      j::Field("rooms_tags", &Row::rooms_tags), j::Field("created", &Row::created), j::Field("updated", &Row::updated));
};

// The envelope around the records. The static field table names records as a vector of Row, so
// decoding a Page binds the nested records too.
struct Page {
  std::string table;
  std::int64_t from_version = 0;
  std::int64_t to_version = 0;
  int count = 0;
  bool has_more = false;
  std::string next_cursor;
  std::vector<Row> records;

  static constexpr auto kJsonFields =
      j::Fields(j::Field("table", &Page::table), j::Field("from_version", &Page::from_version),
                j::Field("to_version", &Page::to_version), j::Field("count", &Page::count),
                j::Field("has_more", &Page::has_more), j::Field("next_cursor", &Page::next_cursor),
                j::Field("records", &Page::records));
};

// The same page with records kept as generic objects.
struct GenericPage {
  std::string table;
  std::int64_t from_version = 0;
  std::int64_t to_version = 0;
  int count = 0;
  bool has_more = false;
  std::string next_cursor;
  // Keys and values stay in Boost.JSON objects here, so this page shares the envelope work with
  // Page and differs only in how a record is held.
  std::vector<boost::json::object> records;

  static constexpr auto kJsonFields =
      j::Fields(j::Field("table", &GenericPage::table), j::Field("from_version", &GenericPage::from_version),
                j::Field("to_version", &GenericPage::to_version), j::Field("count", &GenericPage::count),
                j::Field("has_more", &GenericPage::has_more), j::Field("next_cursor", &GenericPage::next_cursor),
                j::Field("records", &GenericPage::records));
};

// Used both to build the page and to check each decoded one, so the two cannot drift apart.
constexpr int kRecords = 20000;

// Doubles s until it has at least n characters, then cuts it to exactly n. For n above zero s must
// not be empty, since doubling an empty string would never end the loop.
std::string pad(std::string s, std::size_t n) {
  while (s.size() < n) s += s;
  s.resize(n);
  return s;
}

const std::string& pageText() {
  // The static local is built once, on the first call, and every benchmark then reads the same
  // text. They all call this before their timed loop, so building the page is not measured.
  static const std::string text = [] {
    Page page;
    page.table = "qeva_rooms";
    page.from_version = 1;
    // This is 2^53 + 1, which a double cannot hold: passed through one it would become
    // 9007199254740992. It needs the 64-bit integer member.
    page.to_version = 9007199254740993;
    page.count = kRecords;
    page.has_more = true;
    page.next_cursor = "eyJvZmZzZXQiOjIwMDAwLCJ2ZXJzaW9uIjo5MDA3MTk5MjU0NzQwOTkzfQ";
    for (int i = 0; i < kRecords; ++i) {
      Row r;
      const std::string n = std::to_string(i);
      // The number sits near the front so that the cut to 15 characters keeps it: 0 gives
      // r0x9k2m4q7w1e5t and 19999 gives r19999x9k2m4q7w. The ids therefore stay distinct.
      r.id = pad("r" + n + "x9k2m4q7w1e5t8", 15);
      r.sync_version = 1000000 + i;
      r.rooms_no = "A-" + n;
      r.rooms_name = "豪华大床房 " + n + " 号";
      r.rooms_name_en = "Deluxe King Room " + n + " with city view, balcony and lounge access";
      r.rooms_hotel = pad("h" + n + "hotel8s7d6f5g4h3j2", 15);
      r.rooms_building = pad("b" + n + "bldg1q2w3e4r5t6", 15);
      r.rooms_floor = pad("f" + n + "floor7y8u9i0o1p", 15);
      r.rooms_type = pad("t" + n + "type3a4s5d6f7g8", 15);
      r.rooms_status = i % 7 == 0 ? "archived" : "active";
      // The inner quotes must be escaped in JSON and the Chinese text is multi-byte, so this field
      // is more than a plain ASCII copy. The last digit runs from 1 to 9, which keeps the date the
      // same length in every record.
      r.rooms_remark = "靠近电梯，安静 \"quiet\" side; checked 2025-11-0" + std::to_string(i % 9 + 1) +
                       " by housekeeping team, minibar restocked, towels replaced, "
                       "window seal inspected and the air conditioning filter cleaned on schedule by the night shift";
      // A JSON array carried as a string, not as an array, so each of its six quotes is escaped
      // when the page is encoded.
      r.rooms_tags = "[\"view\",\"balcony\",\"non-smoking\"]";
      r.created = "2025-11-03 08:15:42.123Z";
      r.updated = "2025-12-17 19:02:11.456Z";
      page.records.push_back(std::move(r));
    }
    // Pretty enough to resemble a real reply: one record per line.
    const std::string compact = *j::Encode(page);
    std::string out;
    // Room for one extra newline per record, slightly more than the boundaries between records
    // need, so the appends below do not reallocate.
    out.reserve(compact.size() + kRecords);
    std::size_t from = 0;
    // A match starts at the closing brace of one record. The copy runs through the comma, a
    // newline follows, and from moves to the next opening brace: a match at 10 copies up to index
    // 11 and continues from 12. Whitespace there does not change the JSON value.
    for (std::size_t pos = 0; (pos = compact.find("},{\"id\"", pos)) != std::string::npos; pos += 3) {
      out.append(compact, from, pos + 2 - from);
      out.push_back('\n');
      from = pos + 2;
    }
    // The last record has no boundary after it, so it is copied here with the end of the envelope.
    out.append(compact, from);
    return out;
  }();
  return text;
}

void BM_ParseBind(benchmark::State& state) {
  const std::string& text = pageText();
  for (auto _ : state) {
    kiln::Result<Page> page = j::Decode<Page>(text);
    // The size is read only when decoding succeeded, and a page with records missing counts as a
    // failure, not as a fast run.
    if (!page.ok() || page->records.size() != kRecords) {
      state.SkipWithError("decode failed");
      // SkipWithError only marks the run as failed; the loop has to be left explicitly.
      break;
    }
    // Keeps the compiler from discarding the decode because its result is otherwise unused.
    benchmark::DoNotOptimize(page);
    // Releasing the page is not part of parse+bind.
    state.PauseTiming();
    { const auto gone = std::move(*page); }
    // The page was moved into a local of the inner block and freed there with the clock stopped.
    // Only the emptied shell is destroyed on the clock, at the end of the iteration.
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  // The whole text divided by the record count, so the envelope and the added newlines are
  // included.
  state.counters["bytes_per_record"] = static_cast<double>(text.size()) / kRecords;
}

void BM_Write(benchmark::State& state) {
  // Decoding happens once, ahead of the loop, so only encoding is timed.
  const Page page = *j::Decode<Page>(pageText());
  std::size_t size = 0;
  for (auto _ : state) {
    kiln::Result<std::string> out = j::Encode(page);
    if (!out.ok()) {
      state.SkipWithError("encode failed");
      break;
    }
    size = out->size();
    benchmark::DoNotOptimize(out);
  }
  // Throughput is based on the encoded output, not on pageText(), which holds extra newlines.
  // Every iteration encodes the same page, so the last size stands for all of them. Freeing each
  // output string is timed.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

// Repeats BM_ParseBind with generic records, so the gap between the two is the cost of the record
// type.
void BM_ParseBindGenericRecords(benchmark::State& state) {
  const std::string& text = pageText();
  for (auto _ : state) {
    kiln::Result<GenericPage> page = j::Decode<GenericPage>(text);
    if (!page.ok() || page->records.size() != kRecords) {
      state.SkipWithError("decode failed");
      break;
    }
    benchmark::DoNotOptimize(page);
    // Releasing the page is not part of parse+bind.
    state.PauseTiming();
    { const auto gone = std::move(*page); }
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// The counterpart of BM_Write for records held as objects.
void BM_WriteGenericRecords(benchmark::State& state) {
  const GenericPage page = *j::Decode<GenericPage>(pageText());
  std::size_t size = 0;
  for (auto _ : state) {
    kiln::Result<std::string> out = j::Encode(page);
    if (!out.ok()) {
      state.SkipWithError("encode failed");
      break;
    }
    size = out->size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

// Parses into a document tree without binding it to a struct, which gives a base for judging the
// binding benchmarks.
void BM_ParseDocument(benchmark::State& state) {
  const std::string& text = pageText();
  for (auto _ : state) {
    kiln::Result<boost::json::value> doc = j::Parse(text);
    if (!doc.ok()) {
      state.SkipWithError("parse failed");
      break;
    }
    benchmark::DoNotOptimize(doc);
    // Here the whole result is moved away and freed off the clock.
    state.PauseTiming();
    { const auto gone = std::move(doc); }
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// Boost.JSON's own parser on the same text, for reference.
void BM_ParseDocumentBoost(benchmark::State& state) {
  const std::string& text = pageText();
  for (auto _ : state) {
    // With an error code passed in, a syntax error is reported through it and not thrown.
    boost::system::error_code ec;
    boost::json::value doc = boost::json::parse(text, ec);
    if (ec) {
      state.SkipWithError("parse failed");
      break;
    }
    benchmark::DoNotOptimize(doc);
    state.PauseTiming();
    { const auto gone = std::move(doc); }
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// Writes from the tree, with no field table involved.
void BM_WriteDocument(benchmark::State& state) {
  const boost::json::value doc = *j::Parse(pageText());
  std::size_t size = 0;
  for (auto _ : state) {
    kiln::Result<std::string> out = j::Write(doc);
    if (!out.ok()) {
      state.SkipWithError("write failed");
      break;
    }
    size = out->size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

BENCHMARK(BM_ParseBind)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Write)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseBindGenericRecords)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteGenericRecords)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseDocument)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseDocumentBoost)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteDocument)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
