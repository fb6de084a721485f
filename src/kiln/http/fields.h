#pragma once

#include <string_view>

#include <boost/json/value.hpp>

namespace kiln::http {

// Keeps only the members named in a `fields` query value ("a, b,c"). A top-level object keeps the
// named members; an array applies the rule to each object element; anything else is unchanged.
// Names are matched whole: a dotted name or one with a modifier matches no member. An empty or
// blank value leaves the value unchanged.
void PickFields(boost::json::value& v, std::string_view fields);

}  // namespace kiln::http
