/*
 * Copies the login, remember-me and SSO tables from the main database into a second database
 * instance, once, and hands that instance to the caller. OpenSessionRuntime bootstraps the
 * instance and runs prepare, which looks for a marker row and, if it is absent, calls copyTable
 * per table inside one transaction and inserts the marker last. Rows and marker commit together,
 * so a later start finds either a finished copy or none.
 */
#include "store/session_runtime.h"

#include <fmt/format.h>

#include <array>
#include <string>

#include "kiln/db/collections.h"
#include "kiln/db/query.h"
#include "kiln/db/records.h"
#include "store/own_tables.h"

namespace slot::store {

namespace db = kiln::db;
using kiln::Error;

namespace {

constexpr int64_t kCopyPage = 500;

// Copies one session table from the main database into the session database's transaction.
Error copyTable(const db::Db& mainDb, const db::Db& tx, std::string_view table) {
  auto mainC = db::FindCollectionByNameOrId(mainDb, table);
  if (!mainC.ok()) return mainC.error();

  db::Collection copy;
  auto existing = db::FindCollectionByNameOrId(tx, table);
  if (existing.ok()) {
    // Records belong to a collection by id as well as by name, so a same-named collection with
    // another id is refused before its rows are touched.
    if ((*existing)->id != (*mainC)->id) {
      return Error::New(fmt::format("session collection identity mismatch: {}", table));
    }
    // Starting from the stored definition makes the save below an update; the other branch builds
    // a new collection under the main database's id.
    copy = **existing;
  } else if (existing.error().Is(db::ErrNoRows())) {
    copy.id = (*mainC)->id;
    copy.name = (*mainC)->name;
    copy.type = std::string(db::kCollectionTypeBase);
  } else {
    return existing.error();
  }
  copy.fields = (*mainC)->fields;
  copy.indexes = (*mainC)->indexes;
  if (Error err = db::SaveCollection(tx, copy)) {
    return err.WrapAs(fmt::format("prepare session collection {}: {}", table, err.Text()));
  }
  // Loaded again after the save, so the inserts below work from the definition as it was stored.
  auto saved = db::FindCollectionByNameOrId(tx, table);
  if (!saved.ok()) return saved.error();

  const std::string quoted = db::QuoteIdentUnchecked(copy.name);
  // The target is emptied first, because the final count compares the whole table with the rows
  // inserted here.
  if (auto del = tx.NewQuery("DELETE FROM " + quoted).Execute(); !del.ok()) return del.error();

  // Raw rows in id order, page by page, inserted exactly as stored: no hooks, no validation, so
  // sealed texts and hidden fields arrive unchanged.
  int64_t inserted = 0;
  for (int64_t offset = 0;; offset += kCopyPage) {
    auto rows = mainDb.NewQuery("SELECT * FROM " + db::QuoteIdentUnchecked((*mainC)->name) +
                                " ORDER BY id LIMIT {:limit} OFFSET {:offset}")
                    .Bind("limit", kCopyPage)
                    .Bind("offset", offset)
                    .All();
    if (!rows.ok()) return rows.error();
    for (const db::Row& row : *rows) {
      db::ColumnValues cols;
      for (size_t i = 0; i < row.size(); ++i) {
        // A column with no matching field in the saved collection is left out of the insert.
        if ((*saved)->FieldByName(row.Name(i)) != nullptr) cols.emplace_back(row.Name(i), row.At(i));
      }
      KILN_TRY(db::InsertRow(tx, **saved, cols));
      ++inserted;
    }
    // A short page ends the loop: 1200 rows arrive as 500, 500 and 200, while exactly 1000 rows
    // need a third, empty page.
    if (static_cast<int64_t>(rows->size()) < kCopyPage) break;
  }

  auto count = tx.NewQuery("SELECT COUNT(*) AS n FROM " + quoted).One();
  if (!count.ok() || count->Int("n") != inserted) {
    return Error::New(fmt::format("session migration count mismatch: {}", table));
  }
  return {};
}

Error prepare(const db::Db& mainDb, const db::Db& s) {
  if (auto r = s.NewQuery("CREATE TABLE IF NOT EXISTS slot_runtime_migration (id TEXT PRIMARY KEY)").Execute();
      !r.ok()) {
    return r.error();
  }
  // Once the marker exists the main tables are not read again, so sessions written here since then
  // are not overwritten by older rows.
  auto marker = s.NewQuery("SELECT id FROM slot_runtime_migration WHERE id='sessions-v1'").One();
  if (marker.ok()) return {};
  if (!marker.error().Is(db::ErrNoRows())) return marker.error();
  return s.RunInTransaction([&](const db::Db& tx) -> Error {
    for (std::string_view table : {kSessions, kRememberSessions, kSSOStates}) {
      KILN_TRY(copyTable(mainDb, tx, table));
    }
    auto ins = tx.NewQuery("INSERT INTO slot_runtime_migration(id) VALUES('sessions-v1')").Execute();
    return ins.ok() ? Error() : ins.error();
  });
}

}  // namespace

kiln::Result<std::unique_ptr<db::Instance>> OpenSessionRuntime(const db::Instance& main) {
  db::InstanceConfig mainCfg;
  mainCfg.dataDir = main.DataDir();
  auto inst = std::make_unique<db::Instance>(db::SessionRuntimeConfig(mainCfg));
  if (Error err = inst->Bootstrap()) return err;
  if (Error err = prepare(main.Root(), inst->Root())) {
    (void)inst->ResetBootstrapState();
    return err;
  }
  return inst;
}

}  // namespace slot::store
