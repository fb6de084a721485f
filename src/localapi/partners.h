#pragma once

// The rules of the partner routes: the Zanto app's image picker and the kivo web client's hotel
// lookup.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>

#include "kiln/core/result.h"
#include "localapi/values.h"

namespace slot::localapi {

// The resource records a Zanto user may pick as images, in their given order: active, of type
// "image" or "icon", with a mime type beginning "image/" in any case; then only the record of
// `id` when one is given; then only those whose name, a blank and code contain the trimmed `q`,
// ignoring case, when it is not blank.
std::vector<RecordMap> selectZantoImages(std::vector<RecordMap> records, std::string_view id, std::string_view q);

// The one hotel that a kivo query names, skipping archived ones: by code (the trimmed printed
// code equal to `code`) when a code is given, else by name (the trimmed printed name equal to
// `name` ignoring case). None when nothing or more than one matches.
std::optional<RecordMap> kivoMatchHotel(const std::vector<RecordMap>& hotels, std::string_view code,
                                        std::string_view name);

// A stored status history as the kivo reply shows it: the list of objects stored (nothing
// stored, JSON null or blank text: the empty list); an empty list with a current status that is
// non-empty text becomes the one baseline entry {changed_at: null, from: "", to: current, kind:
// "baseline"}. A stored value that is not a list of objects is an error.
kiln::Result<boost::json::array> kivoStatusHistory(const Value* stored, const Value* current);

// The hotel fields of the kivo reply, in their documented order.
std::span<const std::string> kivoHotelFields();

}  // namespace slot::localapi
