/*
 * Saves a decoded collection definition over the stored one when fields change in one of three
 * ways: text to single relation, single select to text, or a relation pointing at another
 * collection. The stored definition is compared field by field, by id, and each such change is
 * checked and recorded before anything is altered. The decoded definition is then put back to its
 * old fields for whole-collection validation, restored, and saved without a second validation.
 * With no such change it takes the ordinary validated save.
 */
#include <fmt/format.h>

#include <vector>

#include "kiln/db/collections.h"
#include "kiln/db/query.h"
#include "store/schema_internal.h"

namespace slot::store {

namespace db = kiln::db;
using kiln::Error;

namespace {

// Both sides are full copies, because the field inside the decoded definition is overwritten
// during the swap and must be restored from here.
struct RelationConversion {
  db::Field old;  // the current text field
  db::Field next;
};
struct TextConversion {
  db::Field old;  // the current single select
  db::Field next;
};
struct Redirect {
  std::string fieldId;
  std::string old;  // current target collection id
  std::string next;
};

Error errNewTarget(std::string_view field) {
  return Error::New(fmt::format("Relation {}的新目标不属于本次QEVA结构", field));
}

// The relation's new target must be a base collection of this response.
Error checkTarget(const db::Db& tx, const db::Field& rel, const std::map<std::string, std::string, std::less<>>& ids) {
  auto target = db::FindCollectionById(tx, rel.collectionId);
  if (!target.ok()) return errNewTarget(rel.name);
  auto it = ids.find((*target)->id);
  if (it == ids.end() || it->second != (*target)->name || !(*target)->IsBase()) return errNewTarget(rel.name);
  return {};
}

// Every stored value of the text field must already be a record id, or the relation would point
// at nothing.
Error checkRecordIds(const db::Db& tx, const db::Collection& current, const db::Field& text) {
  // Empty values are left out by the WHERE clause, and so are NULLs, since NULL != '' is not true
  // in SQL; an unset relation is therefore accepted.
  const std::string col = db::QuoteIdentUnchecked(text.name);
  return tx.NewQuery(fmt::format("SELECT \"id\", {} AS v FROM {} WHERE {} != ''", col,
                                 db::QuoteIdentUnchecked(current.name), col))
      .Each([&](const db::Row& row) -> Error {
        if (!db::IsRecordIdForm(row.Text("v"))) {
          return Error::New(fmt::format("字段{}记录{}包含非记录ID文本，拒绝类型转换", text.name, row.Text("id")));
        }
        return {};
      });
}

// Matches by id and assigns in place, so the field order stays as it was; an id that is absent
// changes nothing.
void replaceField(db::Collection& c, const db::Field& f) {
  if (db::Field* slot = c.FieldById(f.id)) *slot = f;
}

}  // namespace

Error saveAuthoritativeSchema(const db::Db& tx, db::Collection& decoded,
                              const std::map<std::string, std::string, std::less<>>& ids) {
  auto loaded = db::FindCollectionById(tx, decoded.id);
  if (!loaded.ok()) return loaded.error();
  const db::Collection& current = **loaded;

  std::vector<RelationConversion> relations;
  for (const auto& nf : decoded.fields) {
    if (nf.type != db::FieldType::kRelation) continue;
    const db::Field* cf = current.FieldById(nf.id);
    // A field that is new, or was not text before, is no conversion and is left to the later loops
    // or the save itself.
    if (cf == nullptr || cf->type != db::FieldType::kText) continue;
    if (cf->name != nf.name || cf->system != nf.system || cf->primaryKey || nf.IsMultiple() || nf.cascadeDelete) {
      return Error::New(fmt::format("字段{}不支持安全转换为单值关联", nf.name));
    }
    KILN_TRY(checkTarget(tx, nf, ids));
    KILN_TRY(db::ValidateField(tx, decoded, nf));
    KILN_TRY(checkRecordIds(tx, current, *cf));
    relations.push_back({*cf, nf});
  }

  std::vector<TextConversion> texts;
  for (const auto& nf : decoded.fields) {
    if (nf.type != db::FieldType::kText) continue;
    const db::Field* cf = current.FieldById(nf.id);
    if (cf == nullptr || cf->type != db::FieldType::kSelect || cf->IsMultiple()) continue;
    // Unlike the relation case, a mismatch here is no error: the field is just not planned, so
    // validation sees its new form.
    if (cf->name != nf.name || cf->system != nf.system) continue;
    // Checked singly because the whole-collection validation below sees the old select in its
    // place.
    KILN_TRY(db::ValidateField(tx, decoded, nf));
    texts.push_back({*cf, nf});
  }

  std::vector<Redirect> redirects;
  for (const auto& nf : decoded.fields) {
    if (nf.type != db::FieldType::kRelation) continue;
    const db::Field* cf = current.FieldById(nf.id);
    if (cf == nullptr || cf->type != db::FieldType::kRelation || cf->collectionId == nf.collectionId) continue;
    KILN_TRY(checkTarget(tx, nf, ids));
    redirects.push_back({nf.id, cf->collectionId, nf.collectionId});
  }

  if (relations.empty() && texts.empty() && redirects.empty()) return db::SaveCollection(tx, decoded);

  // Validate the definition as if the planned changes were not there, then save it with them.
  for (const auto& r : redirects) decoded.FieldById(r.fieldId)->collectionId = r.old;
  for (const auto& t : texts) replaceField(decoded, t.old);
  for (const auto& r : relations) replaceField(decoded, r.old);
  Error invalid = db::ValidateCollection(tx, decoded);
  for (const auto& r : relations) replaceField(decoded, r.next);
  for (const auto& t : texts) replaceField(decoded, t.next);
  for (const auto& r : redirects) decoded.FieldById(r.fieldId)->collectionId = r.next;
  // Returned only after the restore, so the caller's definition holds its new fields on failure
  // too.
  if (invalid) return invalid;
  return db::SaveNoValidateCollection(tx, decoded);
}

}  // namespace slot::store
