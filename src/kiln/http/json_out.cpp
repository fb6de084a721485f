/*
 * Serialises a JSON value through the sorting writer, passing a writer error on and ending
 * successful text with a line break.
 */
#include "kiln/http/json_out.h"

#include "kiln/json/write.h"

namespace kiln::http {

Result<std::string> EncodeJSON(const boost::json::value& v) {
  auto text = json::WriteSorted(v);
  if (!text.ok()) return text.error();
  text->push_back('\n');
  return std::move(*text);
}

}  // namespace kiln::http
