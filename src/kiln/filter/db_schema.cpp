/*
 * Converts stored collection definitions into the filter's own model and builds record selects
 * with it. NewRecordSelect makes a DbSchema that lives for that one call, lets QueryBuilder
 * resolve names through it, adds the filter and then the sort, and fills the select from the
 * builder's condition, order and parameters. The first error ends the build.
 */
#include "kiln/filter/db_schema.h"

#include "kiln/db/collections.h"

namespace kiln::filter {
namespace {

// A stored type without a case here reads as kOther.
FieldType fromDb(db::FieldType t) {
  switch (t) {
    case db::FieldType::kText: return FieldType::kText;
    case db::FieldType::kNumber: return FieldType::kNumber;
    case db::FieldType::kBool: return FieldType::kBool;
    case db::FieldType::kEmail: return FieldType::kEmail;
    case db::FieldType::kUrl: return FieldType::kUrl;
    case db::FieldType::kEditor: return FieldType::kEditor;
    case db::FieldType::kDate: return FieldType::kDate;
    case db::FieldType::kAutodate: return FieldType::kAutodate;
    case db::FieldType::kSelect: return FieldType::kSelect;
    case db::FieldType::kFile: return FieldType::kFile;
    case db::FieldType::kRelation: return FieldType::kRelation;
    case db::FieldType::kJson: return FieldType::kJson;
  }
  return FieldType::kOther;
}

}  // namespace

CollectionInfo FromDb(const db::Collection& c) {
  CollectionInfo info{c.id, c.name, {}};
  info.fields.reserve(c.fields.size());
  for (const auto& f : c.fields) {
    // Only a relation passes on its target's id; other types get an empty one.
    info.fields.push_back({f.name, fromDb(f.type), f.IsMultiple(), f.hidden,
                           f.type == db::FieldType::kRelation ? f.collectionId : std::string()});
  }
  return info;
}

const CollectionInfo* DbSchema::Find(std::string_view nameOrId) const {
  for (const auto& c : cache_) {
    if (c->id == nameOrId || c->name == nameOrId) return c.get();
  }
  auto found = db::FindCollectionByNameOrId(db_, nameOrId);
  if (!found.ok()) return nullptr;
  for (const auto& c : cache_) {
    if (c->id == (*found)->id) return c.get();  // the same collection under another spelling
  }
  // Each entry has its own allocation, so pointers handed out earlier survive when the vector
  // grows.
  cache_.push_back(std::make_unique<CollectionInfo>(FromDb(**found)));
  return cache_.back().get();
}

Result<db::RecordSelect> NewRecordSelect(const db::Db& db, const db::Collection& c, const RecordQuery& q) {
  DbSchema schema(db);
  // The collection is resolved again by its id, so the builder works from the schema's definition,
  // not from the fields of `c`.
  auto b = QueryBuilder::For(schema, c.id, q.options);
  if (!b.ok()) return b.error();
  KILN_TRY(b->AndFilter(q.filter, q.params));
  KILN_TRY(b->AddSort(q.sort));
  db::RecordSelect sel;
  sel.where = b->Where();
  sel.orderBy = b->OrderBy();
  sel.params = b->WhereParams();
  sel.limit = q.limit;
  sel.offset = q.offset;
  return sel;
}

}  // namespace kiln::filter
