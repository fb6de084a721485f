/*
 * Cuts a JSON value down to the members a comma-separated list names, in place: the list is split
 * once into trimmed views of the caller's string, and each object reached is rebuilt from its
 * matching members.
 */
#include "kiln/http/fields.h"

#include "kiln/core/ascii.h"

#include <string>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

namespace kiln::http {

namespace {

void pickObject(boost::json::object& o, const std::vector<std::string_view>& names) {
  // Shares the storage of `o`, so the move at the end hands over the memory instead of copying the
  // elements.
  boost::json::object kept(o.storage());
  for (auto& kv : o) {
    for (auto n : names) {
      if (kv.key() == n) {
        kept.emplace(kv.key(), std::move(kv.value()));
        break;
      }
    }
  }
  o = std::move(kept);
}

}  // namespace

void PickFields(boost::json::value& v, std::string_view fields) {
  fields = TrimASCII(fields);
  if (fields.empty()) return;
  std::vector<std::string_view> names;
  size_t start = 0;
  // A list of only commas gives no names, and each object then ends up empty.
  while (start <= fields.size()) {
    size_t end = fields.find(',', start);
    if (end == std::string_view::npos) end = fields.size();
    auto n = TrimASCII(fields.substr(start, end - start));
    if (!n.empty()) names.push_back(n);
    start = end + 1;
  }
  if (auto* o = v.if_object()) {
    pickObject(*o, names);
  } else if (auto* a = v.if_array()) {
    for (auto& el : *a) {
      if (auto* eo = el.if_object()) pickObject(*eo, names);
    }
  }
}

}  // namespace kiln::http
