#pragma once

#include <string_view>

#include <boost/json/object.hpp>

#include "localapi/terms.h"
#include "localapi/values.h"

namespace slot::localapi {

// The display form of a device catalogue record: every public field as stored, and for each
// translatable name N of the table, N with the text in the resolver's locale, N_legacy with the
// stored value (null when absent), N_requested_locale, N_resolved_locale and N_fallback_used.
// Reads only what the resolver holds; loads nothing.
boost::json::object iotDisplayDTO(const TermResolver& resolver, std::string_view table, const RecordMap& record);

}  // namespace slot::localapi
