#pragma once

// The dictionary catalog: the public dictionaries, their values, and the icon resources and terms
// those values name.

#include "kiln/core/result.h"
#include "runtimecatalog/catalog.h"
#include "store/store.h"

namespace slot::store {

// Builds the dictionary catalog in one read snapshot. With a current view whose identity and
// table versions the build would repeat, returns that view without entries and lists nothing.
kiln::Result<runtimecatalog::View> DictionaryCatalog(const Store& s, const runtimecatalog::View* current);

}  // namespace slot::store
