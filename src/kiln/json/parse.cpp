#include "kiln/json/parse.h"

#include <boost/json.hpp>
#include <fmt/format.h>

#include "kiln/json/errors.h"
#include "kiln/json/utf8.h"

namespace kiln::json {
namespace {

// Boost.JSON can keep invalid UTF-8 as it stands; bring such strings into the same form every other
// reader here produces.
void fixStrings(boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::string: {
      auto& s = v.get_string();
      if (!detail::ValidUtf8(s)) s = detail::FixUtf8(s);
      return;
    }
    case boost::json::kind::array:
      for (auto& e : v.get_array()) fixStrings(e);
      return;
    case boost::json::kind::object: {
      auto& obj = v.get_object();
      bool badKey = false;
      for (auto& kv : obj) {
        if (!detail::ValidUtf8(kv.key())) badKey = true;
        fixStrings(kv.value());
      }
      if (badKey) {
        boost::json::object fixed(obj.size(), obj.storage());
        for (auto& kv : obj) fixed.insert_or_assign(detail::FixUtf8(kv.key()), std::move(kv.value()));
        obj = std::move(fixed);
      }
      return;
    }
    default:
      return;
  }
}

}  // namespace

Result<boost::json::value> Parse(std::string_view text) {
  boost::json::parse_options opts;
  opts.max_depth = kMaxDepth;
  opts.allow_invalid_utf8 = true;
  boost::json::parser p(boost::json::storage_ptr(), opts);
  boost::system::error_code ec;
  const std::size_t used = p.write(text.data(), text.size(), ec);
  if (ec) {
    const bool trailing = ec == boost::json::error::extra_data;
    const std::string what = trailing ? std::string("trailing data after top-level value") : ec.message();
    return Error::WithPayload(fmt::format("json: syntax error at offset {}: {}", used, what),
                              DecodeError{trailing ? DecodeErrorKind::kTrailingData : DecodeErrorKind::kSyntax, used},
                              ErrorKind::kInvalid);
  }
  boost::json::value v = p.release();
  fixStrings(v);
  return v;
}

bool IsDecodeError(const Error& err, DecodeErrorKind kind) {
  const auto* d = err.As<DecodeError>();
  return d != nullptr && d->kind == kind;
}

}  // namespace kiln::json
