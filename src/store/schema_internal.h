#pragma once

// Inner operations of the schema application, shared with its tests.

#include <map>
#include <string>

#include "kiln/core/error.h"
#include "kiln/db/collection.h"
#include "kiln/db/db.h"

namespace slot::store {

// Whether two collections have the same definition, apart from their created/updated stamps.
bool sameSchemaDefinition(const kiln::db::Collection& a, const kiln::db::Collection& b);

// Saves an upstream definition over the stored collection. The framework refuses to change a
// field's type or a relation's target; three such changes are made safely: a text field becoming
// a single relation (when every stored value is a record id), a single select becoming text, and a
// relation moving to another collection of the same response. Everything else is validated as
// usual. `ids` maps the response's collection ids to their names.
kiln::Error saveAuthoritativeSchema(const kiln::db::Db& tx, kiln::db::Collection& decoded,
                                    const std::map<std::string, std::string, std::less<>>& ids);

}  // namespace slot::store
