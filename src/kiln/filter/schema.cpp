/*
 * Finds fields and in-memory collections by linear scan with exact, case-sensitive comparison.
 */
#include "kiln/filter/schema.h"

namespace kiln::filter {

const FieldInfo* CollectionInfo::Field(std::string_view fieldName) const {
  for (const auto& f : fields) {
    if (f.name == fieldName) return &f;
  }
  // Reached only when the list holds no "id", so a declared one wins. Being static, the stand-by
  // entry outlives every caller's pointer.
  if (fieldName == "id") {
    static const FieldInfo implicitID{"id", FieldType::kText, false, false, {}};
    return &implicitID;
  }
  return nullptr;
}

MemorySchema::MemorySchema(std::vector<CollectionInfo> collections) {
  for (auto& c : collections) Add(std::move(c));
}

void MemorySchema::Add(CollectionInfo collection) {
  collections_.push_back(std::make_unique<CollectionInfo>(std::move(collection)));
}

const CollectionInfo* MemorySchema::Find(std::string_view nameOrId) const {
  for (const auto& c : collections_) {
    if (c->name == nameOrId) return c.get();
  }
  // Ids come second, so a name equal to another collection's id wins.
  for (const auto& c : collections_) {
    if (c->id == nameOrId) return c.get();
  }
  return nullptr;
}

}  // namespace kiln::filter
