/*
 * Implements the mirror's read interface over maps in memory, so that a test decides what a table
 * holds and which reads fail. Record reads count themselves, pass through one refusal check and
 * then walk the table's records in order; a scan is a filtered list handed to a visitor. Sync
 * states, the retired mark and the manifest code are kept apart from the records and set
 * separately. Free functions build permission and binding records, and the filler at the end loads
 * the small site, to which a test adds its own bindings.
 */
#pragma once

// A mirror held in memory for the authorization and localization tests: tables of records, read
// counters, tables that fail, and the small hotel site most tests start from.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kiln/core/error.h"
#include "kiln/core/parse.h"
#include "kiln/db/db.h"
#include "localapi/mirror.h"
#include "localapi/values.h"
#include "store/store.h"

namespace slot::localapi::testing {

class FakeMirror : public MirrorReader {
 public:
  void Set(std::string_view table, std::vector<RecordMap> records) { tables_[std::string(table)] = std::move(records); }
  void Add(std::string_view table, RecordMap record) { tables_[std::string(table)].push_back(std::move(record)); }
  // Creates an empty table when the name is new. From then on the table counts as known and record
  // reads of it succeed, unless it is failing or retired.
  std::vector<RecordMap>& Table(std::string_view table) { return tables_[std::string(table)]; }
  // Affects the reads that go through refuse: Get, GetMany, ListFiltered and, through the latter,
  // Scan. States, field names and SyncCollection still answer for a failing table, and the mark
  // stays for the life of the mirror.
  void Fail(std::string_view table) { failing_.insert(std::string(table)); }
  void SetManifestAppCode(std::optional<std::string> code) { manifest_ = std::move(code); }
  // Sync states: a table has one once given here (Sync gives every table so far a ready one).
  void SetState(store::State s) { states_[s.Table] = std::move(s); }
  // Covers the tables known at the moment of the call and leaves a state set earlier alone, so a
  // test can give one table a special state before or after. A table added later has no state
  // until the next call.
  void Sync() {
    for (const auto& [name, records] : tables_) {
      if (states_.count(name) == 0) SetState(store::State{name, 1, 1, "", "ready", "", kiln::Time::FromUnix(1767225600)});
    }
  }
  void FailStates(bool fail) { failStates_ = fail; }
  // A retired table keeps its records and state, but its collection is no longer active.
  void Retire(std::string_view table) { retired_.insert(std::string(table)); }

  kiln::Result<RecordMap> Get(std::string_view table, std::string_view id) const override {
    // Counted before the refusal check, so a read that fails is counted as well.
    ++gets[std::string(table)];
    if (auto err = refuse(table)) return err;
    for (const RecordMap& r : tableOf(table)) {
      // Ids are compared in printed form, and the first of several records with the same id wins.
      if (printed(r, "id") == id) return r;
    }
    // A missing record carries the kind kNoRows, which the error for a refused table does not, so
    // a caller can tell the two apart.
    return kiln::Error::New("sql: no rows in result set", kiln::ErrorKind::kNoRows);
  }

  kiln::Result<std::map<std::string, RecordMap>> GetMany(std::string_view table,
                                                         const std::vector<std::string>& ids) const override {
    ++getManys[std::string(table)];
    // Counts the ids asked for, with repeats and unknown ones: asking for "h1", "h1" and "zz" adds
    // three, though the result holds one record.
    manyIDs += static_cast<int>(ids.size());
    if (auto err = refuse(table)) return err;
    std::map<std::string, RecordMap> out;
    for (const std::string& id : ids) {
      for (const RecordMap& r : tableOf(table)) {
        // An unknown id is simply left out of the result. With repeated ids or records, emplace
        // keeps the first one found.
        if (printed(r, "id") == id) out.emplace(id, r);
      }
    }
    return out;
  }

  kiln::Result<std::vector<RecordMap>> ListFiltered(std::string_view table, std::string_view filter,
                                                    std::string_view sort,
                                                    const kiln::db::Params& params) const override {
    ++lists[std::string(table)];
    // Kept as "table filter" even for a list that is then refused, so a test can check the exact
    // filter text the server wrote.
    filters.emplace_back(std::string(table) + " " + std::string(filter));
    if (auto err = refuse(table)) return err;
    std::vector<RecordMap> out;
    for (const RecordMap& r : tableOf(table)) {
      if (matches(r, filter, params)) out.push_back(r);
    }
    // "+id" is the one order applied here; with another sort the records stay in the order in
    // which they were added.
    if (sort == "+id") sortRawBySpec(out, "+id");
    return out;
  }

  kiln::Result<std::vector<store::State>> Tables() const override {
    if (failStates_) return kiln::Error::New("no such table: slot_table_states");
    std::vector<store::State> out;
    for (const auto& [name, st] : states_) out.push_back(st);
    return out;
  }
  kiln::Result<store::State> ExistingState(std::string_view table) const override {
    if (failStates_) return kiln::Error::New("no such table: slot_table_states");
    auto it = states_.find(std::string(table));
    if (it == states_.end()) return kiln::Error::New("sql: no rows in result set", kiln::ErrorKind::kNoRows);
    return it->second;
  }
  // Depends on the table being known and on its retired mark alone. A failing table still reports
  // its collection, with an id derived from the name: "qeva_space_rooms" gives
  // "pbc_qeva_space_rooms".
  kiln::Result<store::SyncCollection> SyncCollection(std::string_view table) const override {
    if (tables_.count(std::string(table)) == 0) {
      return kiln::Error::New("sql: no rows in result set", kiln::ErrorKind::kNoRows);
    }
    store::SyncCollection c;
    c.Name = std::string(table);
    c.CollectionID = "pbc_" + std::string(table);
    c.Status = std::string(retired_.count(std::string(table)) != 0 ? store::kCollectionRetired
                                                                  : store::kCollectionActive);
    return c;
  }
  kiln::Error Scan(const kiln::Context& ctx, std::string_view table, std::string_view filter,
                   const kiln::db::Params& params, std::string_view sort, int64_t limit,
                   const RecordVisitor& visit) const override {
    ++scans[std::string(table)];
    auto list = ListFiltered(table, filter, sort, params);
    // ListFiltered has counted itself as a list; taking that back leaves a scan counted once,
    // under scans. Its entry in filters remains.
    --lists[std::string(table)];
    if (!list.ok()) return list.error();
    int64_t n = 0;
    for (RecordMap& r : *list) {
      // A limit of zero or less means no limit. With a limit of 2, n is 0 and 1 for the two
      // records visited, and the loop stops at the third.
      if (limit > 0 && n++ >= limit) break;
      // The context is asked before each record, so a visitor that cancels it stops the scan ahead
      // of the next one. An error from the visitor ends the scan and becomes its result.
      if (kiln::Error err = ctx.Err()) return err;
      if (kiln::Error err = visit(r)) return err;
    }
    return {};
  }

  // The collection's fields: those given by SetFields, else every field its records hold (id
  // first, then by name).
  void SetFields(std::string_view table, std::vector<std::string> names) { fields_[std::string(table)] = std::move(names); }
  kiln::Result<std::vector<std::string>> FieldNames(std::string_view table) const override {
    // Names given by SetFields win even for a table that is not known; failing and retired marks
    // play no part here.
    if (auto it = fields_.find(std::string(table)); it != fields_.end()) return it->second;
    if (tables_.count(std::string(table)) == 0) {
      return kiln::Error::New("sql: no rows in result set", kiln::ErrorKind::kNoRows);
    }
    std::set<std::string> names;
    for (const RecordMap& r : tableOf(table)) {
      for (const auto& [k, v] : r) names.insert(k);
    }
    // The set sorts the names, so "id" is taken out and put in front. Records with "name", "id"
    // and "code" give id, code, name; a table without records gives just id.
    names.erase("id");
    std::vector<std::string> out{"id"};
    out.insert(out.end(), names.begin(), names.end());
    return out;
  }

  kiln::Result<std::string> ManifestAppCode() const override {
    ++manifestReads;
    if (!manifest_) return kiln::Error::New("sql: no rows in result set", kiln::ErrorKind::kNoRows);
    return *manifest_;
  }

  // Gives a table a sync state of this status (other fields as a fresh table's).
  void SetState(std::string_view table, std::string status) {
    store::State s;
    s.Table = std::string(table);
    s.Status = std::move(status);
    SetState(std::move(s));
  }

  // Sums calls, not records: a GetMany for ten ids adds one. Reads of states, collections and
  // field names are not counted.
  int Reads() const {
    int n = manifestReads;
    for (const auto& m : {gets, getManys, lists, scans}) {
      for (const auto& [k, v] : m) n += v;
    }
    return n;
  }
  // Clears what was observed and leaves tables, states and failure marks in place, so a test can
  // prepare first and count from here.
  void ResetCounters() {
    gets.clear();
    getManys.clear();
    lists.clear();
    scans.clear();
    filters.clear();
    manifestReads = 0;
    manyIDs = 0;
  }

  // Mutable because the reads of the interface are const and still have to count themselves.
  mutable std::map<std::string, int> gets, getManys, lists, scans;
  mutable std::vector<std::string> filters;
  mutable int manifestReads = 0;
  mutable int manyIDs = 0;

 private:
  const std::vector<RecordMap>& tableOf(std::string_view table) const {
    // One shared empty table lets an unknown name return a valid reference without adding that
    // name to tables_, as Table would.
    static const std::vector<RecordMap> none;
    auto it = tables_.find(std::string(table));
    return it == tables_.end() ? none : it->second;
  }
  // Failing, unknown and retired tables share one error. An empty error means that the read may go
  // on.
  kiln::Error refuse(std::string_view table) const {
    if (failing_.count(std::string(table)) != 0 || tables_.count(std::string(table)) == 0 ||
        retired_.count(std::string(table)) != 0) {
      return kiln::Error::New("Collection未同步或已退役");
    }
    return {};
  }
  // The filters the server writes: terms joined by " && ", each field={:param} or field='text'.
  static bool matches(const RecordMap& r, std::string_view filter, const kiln::db::Params& params) {
    // Every term has to hold, so an empty filter matches every record.
    while (!filter.empty()) {
      size_t cut = filter.find(" && ");
      std::string_view term = filter.substr(0, cut);
      // Skips the four characters of " && ". From "a={:x} && b='1'" the first round takes "a={:x}"
      // and leaves "b='1'"; a value must therefore not contain that separator itself.
      filter = cut == std::string_view::npos ? std::string_view() : filter.substr(cut + 4);
      const size_t eq = term.find('=');
      const std::string field(kiln::TrimSpace(term.substr(0, eq)));
      std::string_view rhs = kiln::TrimSpace(term.substr(eq + 1));
      std::string want;
      if (rhs.size() > 3 && rhs.substr(0, 2) == "{:") {
        // Drops "{:" and "}": "{:hotel}" has 8 characters, so 5 are taken from position 2, which
        // is "hotel". A name that is not bound matches no record.
        auto p = params.find(rhs.substr(2, rhs.size() - 3));
        if (p == params.end()) return false;
        want = p->second.AsText();
      } else {
        // Drops the quotes at both ends without checking them, so the right side has to be a
        // quoted text.
        want = std::string(rhs.substr(1, rhs.size() - 2));
      }
      if (valueString(r, field) != want) return false;
    }
    return true;
  }

  std::map<std::string, std::vector<RecordMap>> tables_;
  std::set<std::string> failing_;
  std::set<std::string> retired_;
  std::map<std::string, store::State> states_;
  std::map<std::string, std::vector<std::string>> fields_;
  bool failStates_ = false;
  // Starts as a manifest that is present with an empty app code; only a test that sets nullopt
  // makes the read report no rows.
  std::optional<std::string> manifest_ = std::string();
};

// Role permission row.
inline RecordMap Perm(std::string id, std::string role, std::string module, std::string level,
                      std::string status = "active") {
  return {{"id", id},
          {"role_permissions_role", role},
          {"role_permissions_module", module},
          {"role_permissions_level", level},
          {"role_permissions_status", status}};
}

// A binding of user u1 (unless the record says otherwise) at one place.
inline RecordMap Binding(std::string id, std::string role, std::string scope, std::string target,
                         bool children = false) {
  RecordMap b{{"id", id},
              {"user_roles_user", "u1"},
              {"user_roles_role", role},
              {"user_roles_status", "active"},
              {"user_roles_scope", scope},
              {"user_roles_children", children},
              {"user_roles_valid_from", ""},
              {"user_roles_valid_to", ""}};
  // The scope also names the field that takes the target: scope "hotel" with target "h1" sets
  // user_roles_hotel to "h1".
  b.insert_or_assign("user_roles_" + scope, target);
  return b;
}

// Works on a copy and returns it, so calls can be nested and a record used as the template stays
// as it was.
inline RecordMap With(RecordMap r, std::string field, Value v) {
  r.insert_or_assign(std::move(field), std::move(v));
  return r;
}

// The small site: two root hotel groups (gA with its child gA2, and gB), hotels h1 (gA), h2 (gA2),
// h3 (gB) and h9 (in a group that does not exist); building b1, floor f1, room r1 and area a1 in
// h1, and b2, f2, r2 in h2; room type rt1 in h1. Roles: "rwc" grants read_write_control in every
// module, "reader" read in project and config domain only, "admin" is SYS_ADMIN with every level,
// "off" is not active. User u1 ("active") and u2 exist; u1's bindings are set by each test.
inline void FillMiniSite(FakeMirror& m) {
  // Set replaces a table as a whole, so records that a test added to one of these tables
  // beforehand are lost. No sync state is set here; a test that reads states calls Sync
  // afterwards.
  m.Set("qeva_space_hotel_groups",
        {{{"id", "gA"}, {"hotel_groups_code", "GA"}, {"hotel_groups_name", "集团A"}, {"hotel_groups_parent", ""},
          {"hotel_groups_name_term", "t_gA"}, {"hotel_groups_status", "active"}},
         {{"id", "gA2"}, {"hotel_groups_code", "GA2"}, {"hotel_groups_name", "区域A2"}, {"hotel_groups_parent", "gA"},
          {"hotel_groups_name_term", ""}, {"hotel_groups_status", "active"}},
         {{"id", "gB"}, {"hotel_groups_code", "GB"}, {"hotel_groups_name", "集团B"}, {"hotel_groups_parent", ""},
          {"hotel_groups_name_term", ""}, {"hotel_groups_status", "active"}}});
  auto hotel = [](std::string id, std::string code, std::string group, std::string name) {
    return RecordMap{{"id", id},          {"hotels_code", code},     {"hotels_name", name},
                     {"hotels_group", group}, {"hotels_status", "active"}, {"hotels_name_term", "t_" + id},
                     {"hotels_en_name", ""}, {"hotels_tw_name", ""}};
  };
  m.Set("qeva_space_hotels", {hotel("h1", "100", "gA", "一号酒店"), hotel("h2", "200", "gA2", "二号酒店"),
                               hotel("h3", "300", "gB", "三号酒店"), hotel("h9", "900", "gX", "孤儿酒店")});
  m.Set("qeva_space_buildings", {{{"id", "b1"}, {"buildings_hotel", "h1"}, {"buildings_name", "一号楼"},
                                  {"buildings_code", "B1"}},
                                 {{"id", "b2"}, {"buildings_hotel", "h2"}, {"buildings_name", "二号楼"},
                                  {"buildings_code", "B2"}}});
  m.Set("qeva_space_floors", {{{"id", "f1"}, {"floors_building", "b1"}, {"floors_name", "1F"}, {"floors_code", "F1"}},
                              {{"id", "f2"}, {"floors_building", "b2"}, {"floors_name", "2F"}, {"floors_code", "F2"}}});
  // Parents are linked by id, one level at a time: a1 names r1, r1 names f1, f1 names b1 and b1
  // names h1. Changing an id here breaks the chain below it.
  m.Set("qeva_space_rooms", {{{"id", "r1"}, {"rooms_floor", "f1"}, {"rooms_no", "1001"}, {"rooms_name", "大床房1001"},
                              {"rooms_code", "R1"}},
                             {{"id", "r2"}, {"rooms_floor", "f2"}, {"rooms_no", "2001"}, {"rooms_name", ""},
                              {"rooms_code", "R2"}}});
  m.Set("qeva_space_areas", {{{"id", "a1"}, {"areas_room", "r1"}, {"areas_name", "卫生间"}, {"areas_code", "A1"}}});
  m.Set("qeva_space_room_types", {{{"id", "rt1"}, {"room_types_hotel", "h1"}, {"room_types_name", "大床房"}}});

  m.Set("sys_auth_permission_modules",
        {{{"id", "mp"}, {"permission_modules_code", "project_domain"}, {"permission_modules_status", "active"}},
         {{"id", "md"}, {"permission_modules_code", "device_domain"}, {"permission_modules_status", "active"}},
         {{"id", "mc"}, {"permission_modules_code", "config_domain"}, {"permission_modules_status", "active"}},
         {{"id", "mu"}, {"permission_modules_code", "user_domain"}, {"permission_modules_status", "active"}}});
  m.Set("sys_auth_roles", {{{"id", "rwc"}, {"roles_code", "HOTEL_ADMIN"}, {"roles_name", "酒店管理员"},
                            {"roles_status", "active"}},
                           {{"id", "reader"}, {"roles_code", "VIEWER"}, {"roles_name", "查看者"},
                            {"roles_status", "active"}},
                           {{"id", "admin"}, {"roles_code", "SYS_ADMIN"}, {"roles_name", "系统管理员"},
                            {"roles_status", "active"}},
                           {{"id", "off"}, {"roles_code", "OLD"}, {"roles_name", "停用"}, {"roles_status", "disabled"}}});
  // Permissions name modules by record id, not by code. The one for "off" is itself active, so
  // what sets that role apart is its own status.
  m.Set("sys_auth_role_permissions",
        {Perm("p01", "rwc", "mp", "read_write_control"), Perm("p02", "rwc", "md", "read_write_control"),
         Perm("p03", "rwc", "mc", "read_write_control"), Perm("p04", "rwc", "mu", "read_write_control"),
         Perm("p05", "reader", "mp", "read"), Perm("p06", "reader", "mc", "read"),
         Perm("p07", "admin", "mp", "read_write_control"), Perm("p08", "admin", "md", "read_write_control"),
         Perm("p09", "admin", "mc", "read_write_control"), Perm("p10", "admin", "mu", "read_write_control"),
         Perm("p11", "off", "mp", "read_write_control")});
  m.Set("sys_auth_users", {{{"id", "u1"}, {"users_username", "alice"}, {"users_display_name", "Alice"},
                            {"users_status", "active"}},
                           {{"id", "u2"}, {"users_username", "bob"}, {"users_display_name", "Bob"},
                            {"users_status", "reset_required"}}});
  // Tables without records still have to be set, because reads of an unknown table are refused
  // instead of returning nothing.
  m.Set("sys_auth_user_roles", {});
  m.Set("qeva_app_catalog", {});
  m.Set("qeva_i18n_terms", {});
}

}  // namespace slot::localapi::testing
