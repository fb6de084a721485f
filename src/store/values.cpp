/*
 * Converts decoded JSON numbers to int64_t, spots archived records by their status fields and
 * hashes text, with no state kept between calls. number and jsonTypeName work as a pair: the
 * second supplies the kind that each refusal names. The two Archived overloads apply one rule to
 * JSON objects and to database records, so a change to the rule belongs in both.
 */
#include "store/values.h"

#include <cmath>

#include "kiln/core/crypto.h"
#include "kiln/core/nil.h"

namespace slot::store {

std::string_view jsonTypeName(const boost::json::value* v) {
  if (v == nullptr || v->is_null()) return kiln::kNilText;
  switch (v->kind()) {
    case boost::json::kind::bool_:
      return "bool";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
      return "int64";
    case boost::json::kind::double_:
      return "float64";
    case boost::json::kind::string:
      return "string";
    case boost::json::kind::array:
      return "array";
    case boost::json::kind::object:
      return "object";
    default:
      return kiln::kNilText;
  }
}

kiln::Result<int64_t> number(const boost::json::value* v) {
  auto refuse = [&] { return kiln::Error::New("不是整数" + std::string(jsonTypeName(v)), kiln::ErrorKind::kInvalid); };
  if (v == nullptr) return refuse();
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64()) {
    // A cast would wrap a larger value: 9223372036854775808 would come out negative.
    if (v->get_uint64() > static_cast<uint64_t>(INT64_MAX)) return refuse();
    return static_cast<int64_t>(v->get_uint64());
  }
  if (v->is_double()) {
    // NaN fails both range comparisons, so isfinite has to stop it before the cast, which is
    // undefined outside the range.
    const double d = std::trunc(v->get_double());
    // -2^63 is representable; 2^63 is the first double past the range.
    if (!std::isfinite(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0) return refuse();
    return static_cast<int64_t>(d);
  }
  return refuse();
}

bool Archived(const boost::json::object& record) {
  constexpr std::string_view kSuffix = "_status";
  for (const auto& kv : record) {
    const std::string_view name = kv.key();
    // The length test comes first because sizes are unsigned: for a 3-character name the
    // subtraction would wrap and substr would throw.
    if (name.size() < 7 || name.substr(name.size() - kSuffix.size()) != kSuffix) continue;
    if (kv.value().is_string() && kv.value().get_string() == "archived") return true;
  }
  return false;
}

bool Archived(const kiln::db::RecordMap& record) {
  constexpr std::string_view kSuffix = "_status";
  for (const auto& [name, value] : record) {
    if (name.size() < 7 || std::string_view(name).substr(name.size() - kSuffix.size()) != kSuffix) continue;
    // Other kinds than text are compared by their printed form here, while the JSON overload looks
    // at strings only.
    if (!value.IsNull() && kiln::db::PrintedForm(value) == "archived") return true;
  }
  return false;
}

std::string sha256Text(std::string_view bytes) { return kiln::Sha256Hex(bytes); }

}  // namespace slot::store
