#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kiln::filter {

// What the filter needs to know of a field. Storage adapts its own collection model to this, so
// the filter does not depend on how collections are stored.
enum class FieldType {
  kText,
  kNumber,
  kBool,
  kEmail,
  kUrl,
  kDate,
  kSelect,
  kRelation,
  kFile,
  kJson,
  kAutodate,
  kEditor,
  kPassword,
  kOther,
};

struct FieldInfo {
  std::string name;
  FieldType type = FieldType::kText;
  // A multiple select, relation or file field: its column holds a JSON array of texts.
  bool multiple = false;
  bool hidden = false;
  // For a relation: the id of the collection that its values point into.
  std::string relationCollection;
};

struct CollectionInfo {
  std::string id;
  std::string name;
  std::vector<FieldInfo> fields;

  // The field of that exact name. "id" is always found, as text, even when `fields` omits it:
  // every record table has it as its primary key.
  const FieldInfo* Field(std::string_view fieldName) const;
};

// Looks collections up by name or by id. Implementations must stay valid for as long as a query
// built against them is being built.
class SchemaResolver {
 public:
  virtual ~SchemaResolver() = default;
  virtual const CollectionInfo* Find(std::string_view nameOrId) const = 0;
};

// A resolver over a fixed list of collections: for tests, tools and adapters that snapshot a
// schema.
class MemorySchema final : public SchemaResolver {
 public:
  MemorySchema() = default;
  explicit MemorySchema(std::vector<CollectionInfo> collections);
  void Add(CollectionInfo collection);
  const CollectionInfo* Find(std::string_view nameOrId) const override;

 private:
  // Owned one by one so that pointers handed out survive later additions.
  std::vector<std::unique_ptr<CollectionInfo>> collections_;
};

}  // namespace kiln::filter
