/*
 * Parses a whole reply body and sorts the outcome into parse error, wrong-shape error, empty
 * optional or object.
 */
#include "upstream/envelope.h"

namespace slot::upstream {

kiln::Result<std::optional<boost::json::object>> ParseJSONObject(std::string_view body) {
  auto doc = kiln::json::Parse(body);
  if (!doc.ok()) return doc.error();
  // Tested before the object check, which would otherwise turn a `null` reply into an error.
  if (doc->is_null()) return std::optional<boost::json::object>();
  if (!doc->is_object()) {
    return kiln::Error::WithPayload("json: cannot unmarshal non-object reply into object",
                                    kiln::json::DecodeError{kiln::json::DecodeErrorKind::kType, 0},
                                    kiln::ErrorKind::kInvalid);
  }
  return std::optional<boost::json::object>(std::move(doc->as_object()));
}

}  // namespace slot::upstream
