#pragma once

#include <cstdint>

#include <boost/json/object.hpp>

#include "kiln/http/event.h"
#include "localapi/authorizer.h"
#include "localapi/mirror.h"

namespace slot::localapi {

// The dictionary object; its app is looked up through the authorizer.
boost::json::object localDictionaryDTO(RequestReadAuthorizer& authz, const RecordMap& dictionary);
// The value object, its term read by id (a failed read counts as no term).
boost::json::object localDictionaryValueDTO(const kiln::http::RequestEvent& e, const MirrorReader& mirror,
                                            const RecordMap& value);
// The value object with its term record, or none.
boost::json::object localDictionaryValueDTOWithTerm(const kiln::http::RequestEvent& e, const RecordMap& value,
                                                    const RecordMap* term);

// The sort key of a value's `sort`: an integer as it is, a floating-point number cut toward zero
// (NaN 0, beyond the int64 range the nearest bound), anything else 0.
int64_t dictionaryValueSortKey(const Value* sort);

}  // namespace slot::localapi
