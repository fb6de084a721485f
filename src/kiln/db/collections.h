#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "kiln/core/error.h"
#include "kiln/core/result.h"
#include "kiln/db/collection.h"
#include "kiln/db/db.h"

namespace kiln::db {

// Per-member validation messages of a refused collection or record save; carried as the payload
// of the returned error (err.As<ValidationErrors>()). Keys are member paths such as "name" or
// "fields.2.maxSelect"; texts are short, English and free of SQL and file paths.
struct ValidationErrors {
  std::map<std::string, std::string> errors;
};
Error NewValidationError(std::string_view what, ValidationErrors errs);

// A collection whose id equals `nameOrId`, or whose name equals it ignoring case; ErrNoRows() when
// none. Outside transactions this reads the registry cache; inside a transaction that changed
// collections it reads the transaction's own view.
Result<CollectionPtr> FindCollectionByNameOrId(const Db& db, std::string_view nameOrId);
Result<CollectionPtr> FindCollectionById(const Db& db, std::string_view id);
// Every collection, sorted by name.
Result<std::vector<CollectionPtr>> FindAllCollections(const Db& db);

// Validates, then creates or updates the collection and its table in one transaction (joining
// the handle's transaction when there is one). Sets created/updated.
Error SaveCollection(const Db& db, Collection& c);
// The same write without validation: used for type changes the caller has already checked.
Error SaveNoValidateCollection(const Db& db, Collection& c);
// Only the checks of SaveCollection.
Error ValidateCollection(const Db& db, const Collection& c);
// Checks one field's own settings in the context of a collection (for example a relation's
// target collection).
Error ValidateField(const Db& db, const Collection& c, const Field& f);
// Drops the table and the definition, and the collection's file folder after the commit. Refused
// for system collections and for collections that other collections' relations point to.
Error DeleteCollection(const Db& db, const Collection& c);

}  // namespace kiln::db
