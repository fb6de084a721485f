/*
 * Writes and reads single rows of a collection, addressed by hotel, room and key. find and save
 * look the collection up by name on each call and return the first error they meet; intField and
 * jsonField then take values out of a record and fall back to 0 or empty text instead of failing.
 */
#include <cmath>

#include "kiln/db/collections.h"
#include "kiln/db/records.h"
#include "kiln/filter/db_schema.h"
#include "spastore/internal.h"

namespace slot::spastore {

namespace db = kiln::db;

// No match is reported as ErrNoRows, apart from lookup and query errors. The values are bound as
// parameters, so quotes or operators in a key stay data.
kiln::Result<db::Record> find(const db::Db& app, std::string_view collection, std::string_view hotelID,
                              std::string_view roomID, std::string_view key) {
  auto c = db::FindCollectionByNameOrId(app, collection);
  if (!c.ok()) return c.error();
  kiln::filter::RecordQuery q;
  q.filter = "hotel_id={:hotel} && room_id={:room} && key={:key}";
  q.params = {{"hotel", std::string(hotelID)}, {"room", std::string(roomID)}, {"key", std::string(key)}};
  q.limit = 1;
  auto sel = kiln::filter::NewRecordSelect(app, **c, q);
  if (!sel.ok()) return sel.error();
  auto rows = db::FindRecords(app, *c, *sel);
  if (!rows.ok()) return rows.error();
  if (rows->empty()) return db::ErrNoRows();
  return std::move(rows->front());
}

// Starts from a fresh record and does not load the row find would return.
kiln::Error save(const db::Db& app, std::string_view collection, std::string_view hotelID, std::string_view roomID,
                 int64_t version, std::string_view key, std::string_view payload, std::string_view digest) {
  auto c = db::FindCollectionByNameOrId(app, collection);
  if (!c.ok()) return c.error();
  db::Record r(*c);
  const std::pair<std::string_view, db::Value> values[] = {
      {"hotel_id", db::Value(hotelID)},
      {"room_id", db::Value(roomID)},
      {"key", db::Value(key)},
      // Kept byte for byte: a required JSON field tells "{}" (empty) from "{ }" by the text.
      {"payload", db::Value(db::RawJson{std::string(payload)})},
      {"version", db::Value(version)},
      {"digest", db::Value(digest)},
  };
  // A refused value ends the call before SaveRecord, so no partly filled row is written.
  for (const auto& [field, value] : values) {
    auto set = r.Set(field, value);
    if (!set.ok()) return set.error();
  }
  return db::SaveRecord(app, r);
}

// A double is cut toward zero: 3.0 gives 3, while NaN or 1e19 gives 0, since casting those is
// undefined. A 0 can thus also mean another type.
int64_t intField(const db::Record& r, std::string_view field) {
  const db::Value& v = r.Get(field);
  if (const double* d = v.As<double>()) {
    // Stored integers stay far below 2^63; anything else reads as 0 rather than overflowing.
    return std::isfinite(*d) && std::fabs(*d) < 9.0e18 ? static_cast<int64_t>(*d) : 0;
  }
  if (const int64_t* i = v.As<int64_t>()) return *i;
  return 0;
}

// The text comes back unparsed; a value of another type gives empty text, which differs from a
// stored "{}".
std::string jsonField(const db::Record& r, std::string_view field) {
  const db::Value& v = r.Get(field);
  if (const db::RawJson* j = v.As<db::RawJson>()) return j->text;
  return {};
}

}  // namespace slot::spastore
