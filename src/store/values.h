#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "kiln/core/result.h"
#include "kiln/db/value.h"

namespace slot::store {

// A decoded JSON number as a signed 64-bit integer: integers as they are, other numbers cut
// toward zero (12.9 gives 12, -3.7 gives -3). A number outside the int64 range or not finite is
// refused, since cutting it has no meaningful result. Every other value (absent = nullptr) fails
// with "不是整数%T". The JSON reader keeps integers as integers, so there is no "number kept as
// text" kind to parse.
kiln::Result<int64_t> number(const boost::json::value* v);

// The name of a JSON value's kind in error texts: "<nil>", "bool", "int64", "float64", "string",
// "array", "object".
std::string_view jsonTypeName(const boost::json::value* v);

// True when some field whose name has at least 7 characters and ends in "_status" holds the text
// "archived" exactly (its default text form; a number never prints so).
bool Archived(const boost::json::object& record);
bool Archived(const kiln::db::RecordMap& record);

// 64 lower-case hexadecimal characters of the SHA-256 of the bytes.
std::string sha256Text(std::string_view bytes);

}  // namespace slot::store
