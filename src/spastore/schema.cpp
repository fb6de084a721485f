/*
 * Holds the table definitions behind the spa store as constant lists, builds new collections from
 * them and checks existing ones against them. Ensure first runs ensureSchema with creation off;
 * only the upgrade-required error leads to a second run with creation on, inside one transaction.
 * A collection is created when absent, given its missing indexes when it is the ledger with just
 * its unique one, and otherwise has to match or the run fails.
 */
#include <fmt/format.h>

#include <optional>
#include <vector>

#include "kiln/db/collection.h"
#include "kiln/db/collections.h"
#include "spastore/internal.h"
#include "spastore/store.h"

namespace slot::spastore {

namespace db = kiln::db;
using kiln::Error;

namespace {

struct FieldSpec {
  std::string_view name;
  db::FieldType type;
  bool required;
  int64_t limit;  // characters of a text, bytes of a JSON value; 0: none
};

// The six fields of every spa collection, in order.
constexpr FieldSpec kCommonFields[] = {
    {"hotel_id", db::FieldType::kText, true, 128}, {"room_id", db::FieldType::kText, true, 128},
    {"key", db::FieldType::kText, true, 64},       {"payload", db::FieldType::kJson, true, 262144},
    {"version", db::FieldType::kNumber, false, 0}, {"digest", db::FieldType::kText, false, 64},
};

// The job queue's own fields, after the common ones.
constexpr FieldSpec kJobFields[] = {
    {"lease_token", db::FieldType::kText, false, 64}, {"lease_until", db::FieldType::kNumber, false, 0},
    {"due_at", db::FieldType::kNumber, false, 0},     {"attempts", db::FieldType::kNumber, false, 0},
    {"done", db::FieldType::kBool, false, 0},         {"result", db::FieldType::kJson, false, 65536},
};

db::Field makeField(const FieldSpec& s) {
  db::Field f;
  // The id follows from the name alone, so "key" has the id "spa_key" in each collection built
  // here.
  f.id = fmt::format("spa_{}", s.name);
  f.name = std::string(s.name);
  f.type = s.type;
  f.required = s.required;
  // The one limit lands in different members: hotel_id gets maxLength 128, payload gets maxSize
  // 262144. Numbers take no limit and are held to integers.
  switch (s.type) {
    case db::FieldType::kText:
      f.maxLength = s.limit;
      break;
    case db::FieldType::kJson:
      f.maxSize = s.limit;
      break;
    case db::FieldType::kNumber:
      f.onlyInt = true;
      break;
    default:
      break;
  }
  return f;
}

// One row per hotel, room and key: the database refuses a second insert of the same three, which
// backs up the lookups a commit makes before it saves.
std::string uniqueIndex(std::string_view collection) {
  return fmt::format("CREATE UNIQUE INDEX idx_{0}_key ON {0} (hotel_id,room_id,key)", collection);
}

// checkPresent compares this list as a whole, so order and exact wording count: a reworded
// statement no longer matches a database that holds the old text. SQLite uses an expression index
// only for the same expression, so the ledger's must also stay as summarySQL writes them.
std::vector<std::string> wantedIndexes(std::string_view collection) {
  std::vector<std::string> out{uniqueIndex(collection)};
  if (collection == kLedger) {
    // The time-window reads of the history go through these.
    out.emplace_back(
        "CREATE INDEX idx_misc_spa_ledger_point_time ON misc_spa_ledger "
        "(hotel_id,json_extract(payload,'$.kind'),julianday(json_extract(payload,'$.at')))");
    out.emplace_back(
        "CREATE INDEX idx_misc_spa_ledger_segment_end ON misc_spa_ledger "
        "(hotel_id,json_extract(payload,'$.kind'),julianday(json_extract(payload,'$.end')))");
  }
  return out;
}

}  // namespace

db::Collection spaCollection(std::string_view name) {
  db::Collection c = db::Collection::NewBase(std::string(name));
  for (const auto& s : kCommonFields) c.fields.push_back(makeField(s));
  if (name == kJobs) {
    for (const auto& s : kJobFields) c.fields.push_back(makeField(s));
  }
  c.indexes = wantedIndexes(name);
  return c;
}

namespace {

// One rule that is set is enough for checkPresent to refuse the collection; spaCollection sets
// none.
bool hasRules(const db::Collection& c) {
  return c.listRule || c.viewRule || c.createRule || c.updateRule || c.deleteRule;
}

// Checks a present collection; true in *upgrade when it is the ledger with only its unique index.
Error checkPresent(const db::Collection& have, std::string_view name, bool* upgrade) {
  *upgrade = false;
  const auto wanted = wantedIndexes(name);
  bool indexesMatch = have.indexes == wanted;
  // A ledger with the unique index and just one of the two time indexes does not qualify and is
  // refused below.
  if (!indexesMatch && name == kLedger && have.indexes == std::vector<std::string>{uniqueIndex(name)}) {
    indexesMatch = true;
    *upgrade = true;
  }
  if (!have.IsBase() || hasRules(have) || !indexesMatch) {
    return Error::New(fmt::format("incompatible or public spa collection: {}", name));
  }
  // Name and type are compared, not limits or the required flag, and additional fields pass.
  for (const auto& s : kCommonFields) {
    const db::Field* f = have.FieldByName(s.name);
    if (f == nullptr || f->type != s.type) return Error::New(fmt::format("incompatible spa field: {}.{}", name, s.name));
  }
  if (name == kJobs) {
    for (const auto& s : kJobFields) {
      const db::Field* f = have.FieldByName(s.name);
      if (f == nullptr || f->type != s.type) return Error::New(fmt::format("incompatible spa job field: {}", s.name));
    }
  }
  return {};
}

}  // namespace

Error ensureSchema(const db::Db& app, bool allowCreate) {
  for (std::string_view name : kCollections) {
    auto found = db::FindCollectionByNameOrId(app, name);
    if (!found.ok()) {
      // Only a no-rows error means absent. Another lookup failure goes up as it is, so that a
      // failed read does not lead to creating a table.
      if (!found.error().Is(db::ErrNoRows())) return found.error();
      if (!allowCreate) return errSchemaUpgradeRequired();
      db::Collection c = spaCollection(name);
      KILN_TRY(db::SaveCollection(app, c));
      continue;
    }
    bool upgrade = false;
    KILN_TRY(checkPresent(**found, name, &upgrade));
    if (upgrade) {
      if (!allowCreate) return errSchemaUpgradeRequired();
      // Starts from the stored definition, so that only the index list changes, from one statement
      // to three.
      db::Collection c = **found;
      c.indexes = wantedIndexes(name);
      KILN_TRY(db::SaveCollection(app, c));
    }
  }
  return {};
}

Error Ensure(const db::Db& app) {
  Error err = ensureSchema(app, false);
  // Success leaves here too. The second run repeats the lookups inside the transaction, so a
  // collection made by someone else in between is checked, not created again.
  if (!err.Is(errSchemaUpgradeRequired())) return err;
  return app.RunInTransaction([](const db::Db& tx) { return ensureSchema(tx, true); });
}

}  // namespace slot::spastore
