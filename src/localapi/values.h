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
