/*
 * Reads fields of mirrored records as numbers, printed text or JSON, and compares, filters and
 * sorts by them. Two values that both count as numbers compare as doubles; otherwise both sides
 * compare by printed form. The sort functions build a term list, read one SortKey per record and
 * term, and let stableOrder arrange indexes before a record is moved. Lookups return pointers into
 * the record itself, so a pointer lasts only as long as that entry stays in the map.
 */
#include "localapi/values.h"

#include <charconv>
#include <cmath>
#include <cstddef>

#include <boost/json/value.hpp>

#include "kiln/core/nil.h"
#include "kiln/core/parse.h"
#include "kiln/json/parse.h"

namespace slot::localapi {

namespace json = boost::json;

namespace {

// Gives printed() a value to print for a null pointer; the static is built once and shared.
const Value& nullValue() {
  static const Value v;
  return v;
}

// The value as a double when it counts as a number for ordering.
bool numberOf(const Value* v, double& out) {
  // `out` stays untouched when the result is false. Integers beyond 2^53 lose precision here:
  // 9007199254740993 and 9007199254740992 become the same double and so compare equal. Text does
  // not count as a number, even when it holds only digits.
  if (v == nullptr) return false;
  switch (v->kind()) {
    case Value::Kind::kInt:
      out = static_cast<double>(*v->As<int64_t>());
      return true;
    case Value::Kind::kDouble:
      out = *v->As<double>();
      return true;
    case Value::Kind::kJson: {
      const json::value& j = *v->As<json::value>();
      if (j.is_int64()) {
        out = static_cast<double>(j.get_int64());
        return true;
      }
      if (j.is_uint64()) {
        out = static_cast<double>(j.get_uint64());
        return true;
      }
      if (j.is_double()) {
        out = j.get_double();
        return true;
      }
      return false;
    }
    default:
      return false;
  }
}

int compareDoubles(double a, double b) {
  if (a < b) return -1;
  if (a > b) return 1;
  return 0;  // equal, or either is NaN
}

int compareTexts(const std::string& a, const std::string& b) {
  const int c = a.compare(b);  // char_traits<char>::compare orders bytes as unsigned
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Sorts by the terms over keys read once per record.
void sortByTerms(std::vector<RecordMap>& list, const std::vector<SortTerm>& terms) {
  const size_t n = list.size();
  if (n < 2 || terms.empty()) return;
  const size_t width = terms.size();
  // The keys lie in one flat row, `width` per record: with two terms, record 3 has its keys at
  // positions 6 and 7, so the comparison below starts at index 3 * 2.
  std::vector<SortKey> keys;
  keys.reserve(n * width);
  for (const RecordMap& r : list) {
    for (const SortTerm& t : terms) keys.push_back(sortKeyOf(r, t.field));
  }
  const std::vector<size_t> order = stableOrder(
      n, [&](size_t a, size_t b) { return sortKeysBefore(&keys[a * width], &keys[b * width], terms); });
  std::vector<RecordMap> sorted;
  sorted.reserve(n);
  // A record can be moved out here because stableOrder gives each index exactly once; a repeated
  // index would read a record that is already emptied.
  for (size_t i : order) sorted.push_back(std::move(list[i]));
  list.swap(sorted);
}

}  // namespace

const Value* fieldOf(const RecordMap& record, std::string_view name) {
  auto it = record.find(name);
  return it == record.end() ? nullptr : &it->second;
}

json::value storedJSON(const RecordMap& record, std::string_view field) {
  const Value* v = fieldOf(record, field);
  return v == nullptr ? json::value(nullptr) : kiln::db::ToJSON(*v);
}

std::string printed(const Value* v) { return kiln::db::PrintedForm(v == nullptr ? nullValue() : *v); }

std::string printed(const RecordMap& record, std::string_view field) { return printed(fieldOf(record, field)); }

std::string valueString(const Value* v) {
  std::string s = printed(v);
  if (s == kiln::kNilText) s.clear();
  return s;
}

std::string valueString(const RecordMap& record, std::string_view field) {
  return valueString(fieldOf(record, field));
}

int compareValue(const Value* a, const Value* b) {
  double da = 0, db = 0;
  // The two rules together can form a cycle: the number 2 is below the number 10, "10" is below
  // the text "1a", and "1a" is below "2". A standard sort needs a consistent order, which is why
  // sorting goes through stableOrder.
  if (numberOf(a, da) && numberOf(b, db)) return compareDoubles(da, db);
  return compareTexts(printed(a), printed(b));
}

bool equalsFilterText(const Value* v, std::string_view text) {
  double d = 0;
  if (numberOf(v, d)) {
    double want = 0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, want);
    // The whole text must be consumed, so "12abc" falls through to the printed comparison, as do
    // "+12" and " 12", which from_chars does not accept. "inf" parses but is not finite, so it is
    // compared as text too.
    if (ec == std::errc() && ptr == end && std::isfinite(want)) return d == want;
  }
  return printed(v) == text;
}

std::vector<SortTerm> parseSortSpec(std::string_view spec) {
  std::vector<SortTerm> terms;
  size_t start = 0;
  while (start <= spec.size()) {
    size_t comma = spec.find(',', start);
    // Treating the end of the text as a last comma lets the final term take the same path: for
    // "-b,+a" `start` goes 0, 3, 6 and the loop ends past size 5.
    if (comma == std::string_view::npos) comma = spec.size();
    const std::string_view term = kiln::TrimSpace(spec.substr(start, comma - start));
    if (!term.empty()) {
      SortTerm t;
      // The first character alone sets the direction, while the whole run of leading signs is
      // dropped: "+-b" ascends on field b, and a lone "-" gives a term with an empty field name.
      t.descending = term.front() == '-';
      size_t skip = 0;
      while (skip < term.size() && (term[skip] == '+' || term[skip] == '-')) ++skip;
      t.field = std::string(term.substr(skip));
      terms.push_back(std::move(t));
    }
    start = comma + 1;
  }
  return terms;
}

SortKey sortKeyOf(const RecordMap& record, std::string_view field) {
  const Value* v = fieldOf(record, field);
  SortKey k;
  k.number = numberOf(v, k.d);
  k.text = printed(v);
  return k;
}

int compareSortKeys(const SortKey& a, const SortKey& b) {
  if (a.number && b.number) return compareDoubles(a.d, b.d);
  return compareTexts(a.text, b.text);
}

bool sortKeysBefore(const SortKey* a, const SortKey* b, const std::vector<SortTerm>& terms) {
  for (size_t t = 0; t < terms.size(); ++t) {
    const int c = compareSortKeys(a[t], b[t]);
    if (c != 0) return terms[t].descending ? c > 0 : c < 0;
  }
  return false;
}

void sortRawBySpec(std::vector<RecordMap>& list, std::string_view spec) { sortByTerms(list, parseSortSpec(spec)); }

void sortRaw(std::vector<RecordMap>& list, const std::vector<std::string>& fields) {
  std::vector<SortTerm> terms;
  terms.reserve(fields.size());
  for (const std::string& f : fields) terms.push_back(SortTerm{f, false});
  sortByTerms(list, terms);
}

namespace {

std::vector<std::string> textsFromJSON(std::string_view text) {
  auto parsed = kiln::json::Parse(text);
  if (!parsed.ok() || !parsed->is_array()) return {};
  std::vector<std::string> out;
  for (const json::value& e : parsed->get_array()) {
    // One element that is not a text discards the whole list, including texts already collected:
    // ["a",1] gives nothing.
    if (!e.is_string()) return {};
    out.emplace_back(e.get_string());
  }
  return out;
}

}  // namespace

std::vector<std::string> stringsFrom(const Value* v) {
  if (v == nullptr) return {};
  switch (v->kind()) {
    case Value::Kind::kTextList:
      return *v->As<std::vector<std::string>>();
    case Value::Kind::kText:
      return textsFromJSON(*v->As<std::string>());
    case Value::Kind::kRawJson:
      // A JSON field holding an array of ids is read like the text of one.
      return textsFromJSON(v->As<kiln::db::RawJson>()->text);
    case Value::Kind::kJson: {
      const json::value& j = *v->As<json::value>();
      if (!j.is_array()) return {};
      std::vector<std::string> out;
      // A decoded list is read more leniently than an encoded one: here ["a",1] keeps both
      // elements, the number in its printed form.
      for (const json::value& e : j.get_array()) out.push_back(kiln::db::PrintedForm(e));
      return out;
    }
    default:
      return {};
  }
}

}  // namespace slot::localapi
