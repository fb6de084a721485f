#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kiln/db/value.h"

namespace slot::localapi {

using kiln::db::RecordMap;
using kiln::db::Value;

// A field of a record map; null when the record lacks it (a missing value, printed "<nil>").
const Value* fieldOf(const RecordMap& record, std::string_view name);

// The JSON of a field as the record holds it; null when the record lacks the field.
boost::json::value storedJSON(const RecordMap& record, std::string_view field);

// The printed form of a value; a missing value (null pointer) prints "<nil>" like a null.
std::string printed(const Value* v);
std::string printed(const RecordMap& record, std::string_view field);

// The plain text of a value: the printed form, with "<nil>" (missing or null) read as "".
std::string valueString(const Value* v);
std::string valueString(const RecordMap& record, std::string_view field);

// Orders two field values: -1, 0 or 1. Integers, doubles and decoded JSON numbers compare as
// doubles (NaN against anything gives 0); every other pair compares by printed form, byte by
// byte, so a missing value sorts as "<nil>" (after digits, before letters) and the number 2 sorts
// after the text "10".
int compareValue(const Value* a, const Value* b);

// Whether a field value equals a filter's text: numerically when the value counts as a number
// (as for compareValue) and the text reads as a finite decimal number, so 1234567 equals
// "1234567.0" although it prints "1.234567e+06"; otherwise the printed form equals the text.
bool equalsFilterText(const Value* v, std::string_view text);

// One term of a sort list.
struct SortTerm {
  std::string field;
  bool descending = false;
};
// The terms of a sort list such as "-b,+a": split at commas and trimmed, blank terms dropped; the
// field name is the term without its leading "+"/"-" characters, a term that begins with "-"
// descends.
std::vector<SortTerm> parseSortSpec(std::string_view spec);

// One record's value under one sort term, read once so that a sort never prints a value again.
struct SortKey {
  bool number = false;
  double d = 0;
  std::string text;  // the printed form, which orders a number against a text
};
SortKey sortKeyOf(const RecordMap& record, std::string_view field);
// As compareValue on the values the keys were read from.
int compareSortKeys(const SortKey& a, const SortKey& b);
// Whether the record with keys `a` goes before the one with keys `b` (one key per term, in term
// order); false for records equal under every term, so a stable sort keeps their order.
bool sortKeysBefore(const SortKey* a, const SortKey* b, const std::vector<SortTerm>& terms);

// The stable order of `n` items under `before` (true when item a must go before item b): a
// bottom-up merge sort that hands back every index exactly once even when `before` is not a
// consistent order (numbers mixed with texts, NaN).
template <class Before>
std::vector<size_t> stableOrder(size_t n, Before before) {
  std::vector<size_t> order(n), scratch(n);
  for (size_t i = 0; i < n; ++i) order[i] = i;
  for (size_t width = 1; width < n; width *= 2) {
    for (size_t lo = 0; lo < n; lo += 2 * width) {
      const size_t mid = lo + width < n ? lo + width : n;
      const size_t hi = lo + 2 * width < n ? lo + 2 * width : n;
      size_t i = lo, j = mid, k = lo;
      // Take from the right run only when it is strictly before: ties keep input order.
      while (i < mid && j < hi) scratch[k++] = before(order[j], order[i]) ? order[j++] : order[i++];
      while (i < mid) scratch[k++] = order[i++];
      while (j < hi) scratch[k++] = order[j++];
    }
    order.swap(scratch);
  }
  return order;
}

// Sorts by a sort list such as "-b,+a": terms split at commas and trimmed, the field name is
// the term without its leading "+"/"-" characters, a term that begins with "-" descends. Stable;
// an empty sort list keeps the input order.
void sortRawBySpec(std::vector<RecordMap>& list, std::string_view spec);
// Sorts by the fields in order, all ascending. Stable.
void sortRaw(std::vector<RecordMap>& list, const std::vector<std::string>& fields);

// The texts a value holds: a list of texts as it is; any other list as the printed form of each
// element; a text (or a JSON field's text) decoded as a JSON array of texts, else nothing; any
// other value, or a missing one, gives nothing.
std::vector<std::string> stringsFrom(const Value* v);

}  // namespace slot::localapi
