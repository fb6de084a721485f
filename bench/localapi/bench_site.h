/*
 * Fills a store with an authorization set-up and a tree of hotels, buildings, floors and rooms,
 * and supplies tools to measure reads over it. buildRoomSite() defines the tables first, then
 * loads the rows, sending the rooms through putAll() in pages; a failing step aborts through
 * check(). CountingMirror then wraps a reader of that store, forwarding each call while adding to
 * a counter. peakGrowthMB() is independent of the site and measures the memory of whatever
 * callable it is given.
 */
#pragma once

// Set-up pieces shared by the in-process benchmarks that build a large mirrored site.

#include <malloc.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "kiln/core/error.h"
#include "localapi/mirror.h"
#include "localapi/store_site.h"
#include "localauth/verifier.h"

namespace benchsite {

// Takes the bearer token as the subject, so a benchmark names its caller by the token it sends.
class Verifier final : public slot::localauth::TokenVerifier {
 public:
  // Ignores the context and never returns an error; claims other than the subject keep their
  // defaults.
  kiln::Result<slot::localauth::Claims> Verify(const kiln::Context&, std::string_view token) override {
    slot::localauth::Claims c;
    c.Subject = std::string(token);
    return c;
  }
};

// Set-up failures end the benchmark at once: its figures would mean nothing.
inline void check(const kiln::Error& e) {
  // An error tests true when it is set.
  if (e) {
    fprintf(stderr, "setup: %s\n", e.Text().c_str());
    std::abort();
  }
}

// Applies the rows as the sync would, in pages of 20,000.
inline void putAll(slot::localapi::testing::StoreSite& s, std::string_view table,
                   const std::vector<boost::json::object>& rows) {
  // The at == 0 condition lets an empty table through once, so it still gets one final page. For
  // 45,000 rows the pages start at 0, 20000 and 40000, the last holding 5,000.
  for (size_t at = 0; at < rows.size() || at == 0; at += 20000) {
    std::vector<boost::json::object> page(
        rows.begin() + static_cast<std::ptrdiff_t>(at),
        rows.begin() + static_cast<std::ptrdiff_t>(std::min(rows.size(), at + 20000)));
    // Reaching the exact end counts as last, so 100,000 rows make five full pages with no empty
    // one after them. Only the last page carries an empty cursor.
    const bool last = at + 20000 >= rows.size();
    check(s.Store().ApplyPage(table, 1, last ? "" : "more", last, page));
    if (last) break;
  }
}

// The site of the authorization benchmarks: 10 hotels of 10 buildings of 25 floors of 40 rooms
// (100,000 rooms), user "u1" bound as a reader with children at hotels h3 and h7, and a manifest
// without an app code (every hotel open to the app).
inline void buildRoomSite(slot::localapi::testing::StoreSite& s) {
  constexpr int kHotels = 10, kBuildings = 10, kFloors = 25, kRoomsPerFloor = 40;
  namespace json = boost::json;
  // The tables must be defined and applied before any row is put into them.
  slot::localapi::testing::DefineAuthorizationTables(s);
  check(s.Err());
  check(s.Apply());
  check(s.Put("sys_auth_roles", R"([{"id":"reader","roles_code":"VIEWER","roles_status":"active"}])"));
  check(s.Put("sys_auth_permission_modules",
               R"([{"id":"mp","permission_modules_code":"project_domain","permission_modules_status":"active"}])"));
  check(s.Put("sys_auth_role_permissions",
               R"([{"id":"p1","role_permissions_role":"reader","role_permissions_module":"mp",
                    "role_permissions_level":"read","role_permissions_status":"active"}])"));
  // Both bindings point to the role reader, which p1 links to module mp at read level. Hotels h3
  // and h7 together hold 20,000 of the 100,000 rooms.
  check(s.Put("sys_auth_user_roles",
               R"([{"id":"b1","user_roles_user":"u1","user_roles_role":"reader","user_roles_status":"active",
                    "user_roles_scope":"hotel","user_roles_hotel":"h3","user_roles_children":true},
                   {"id":"b2","user_roles_user":"u1","user_roles_role":"reader","user_roles_status":"active",
                    "user_roles_scope":"hotel","user_roles_hotel":"h7","user_roles_children":true}])"));
  check(s.Put("qeva_space_hotel_groups", R"([{"id":"g1","hotel_groups_name":"集团","hotel_groups_parent":""}])"));
  check(s.SetManifestAppCode(""));
  std::vector<json::object> hotels, buildings, floors, rooms;
  for (int h = 0; h < kHotels; ++h) {
    const std::string hid = "h" + std::to_string(h);
    hotels.push_back({{"id", hid}, {"hotels_code", std::to_string(h)}, {"hotels_group", "g1"}, {"sync_version", 1}});
    for (int b = 0; b < kBuildings; ++b) {
      // Each id extends its parent's, as in h3b2f14r7, so ids are unique over the whole site
      // without a counter.
      const std::string bid = hid + "b" + std::to_string(b);
      buildings.push_back({{"id", bid}, {"buildings_hotel", hid}, {"sync_version", 1}});
      for (int f = 0; f < kFloors; ++f) {
        const std::string fid = bid + "f" + std::to_string(f);
        floors.push_back({{"id", fid}, {"floors_building", bid}, {"sync_version", 1}});
        for (int r = 0; r < kRoomsPerFloor; ++r) {
          // A room names only its floor. Finding its hotel means going from floor to building to
          // hotel, which is the lookup work these benchmarks exercise.
          rooms.push_back({{"id", fid + "r" + std::to_string(r)},
                           {"rooms_floor", fid},
                           {"rooms_no", std::to_string(1000 + r)},
                           {"rooms_name", "标准间"},
                           {"rooms_status", "active"},
                           {"sync_version", 1}});
        }
      }
    }
  }
  check(s.Put("qeva_space_hotels", hotels));
  check(s.Put("qeva_space_buildings", buildings));
  check(s.Put("qeva_space_floors", floors));
  // The rooms are the one large table, so they alone go in by pages.
  putAll(s, "qeva_space_rooms", rooms);
}

// Counts the statements the authorization runs through the mirror.
class CountingMirror final : public slot::localapi::MirrorReader {
 public:
  // Counting starts from zero for each wrapper, so a new one per iteration gives the reads of that
  // iteration.
  explicit CountingMirror(const MirrorReader& inner) : inner_(inner) {}
  kiln::Result<slot::localapi::RecordMap> Get(std::string_view t, std::string_view id) const override {
    // Counted before the call, so a read that fails is included.
    ++reads;
    return inner_.Get(t, id);
  }
  kiln::Result<std::map<std::string, slot::localapi::RecordMap>> GetMany(std::string_view t,
                                                         const std::vector<std::string>& ids) const override {
    // Rounds up to batches of 100 ids: none count as 0, 100 as 1 and 101 as 2.
    reads += static_cast<int64_t>((ids.size() + 99) / 100);
    return inner_.GetMany(t, ids);
  }
  kiln::Result<std::vector<slot::localapi::RecordMap>> ListFiltered(std::string_view t, std::string_view f, std::string_view s,
                                                    const kiln::db::Params& p) const override {
    ++reads;
    return inner_.ListFiltered(t, f, s, p);
  }
  kiln::Result<std::string> ManifestAppCode() const override {
    ++reads;
    return inner_.ManifestAppCode();
  }
  kiln::Result<std::vector<slot::store::State>> Tables() const override {
    ++reads;
    return inner_.Tables();
  }
  kiln::Result<slot::store::State> ExistingState(std::string_view t) const override {
    ++reads;
    return inner_.ExistingState(t);
  }
  kiln::Result<slot::store::SyncCollection> SyncCollection(std::string_view t) const override {
    ++reads;
    return inner_.SyncCollection(t);
  }
  kiln::Error Scan(const kiln::Context& ctx, std::string_view t, std::string_view f, const kiln::db::Params& p,
                   std::string_view s, int64_t limit, const slot::localapi::RecordVisitor& visit) const override {
    // One scan counts once, however many records it visits.
    ++reads;
    return inner_.Scan(ctx, t, f, p, s, limit, visit);
  }
  // Mutable because the overriding methods are const. It is a plain integer, so calls must not run
  // concurrently.
  mutable int64_t reads = 0;

 private:
  // Held by reference: the wrapped reader must outlive this object.
  const MirrorReader& inner_;
};

// Peak resident memory growth over one call, in MB (Linux: the peak is reset first).
inline double peakGrowthMB(const std::function<void()>& fn) {
  // Finds a line such as "VmRSS: 1234 kB" and returns its number. The colon check stops a key from
  // matching a longer name, and stoll skips the blanks and stops before the unit. A missing key
  // gives 0.
  auto statusKB = [](std::string_view key) -> int64_t {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.compare(0, key.size(), key) == 0 && line.size() > key.size() && line[key.size()] == ':') {
        return std::stoll(line.substr(key.size() + 1));
      }
    }
    return 0;
  };
  // Hands free heap pages back to the system, so that memory left from earlier work does not hide
  // new growth. Writing 5 to clear_refs then resets the peak to the current size; the temporary
  // stream closes at once, which flushes the write before the sizes are read.
  malloc_trim(0);
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  const int64_t before = statusKB("VmRSS");
  fn();
  // The peak also catches memory that fn freed before returning. From 51,200 kB to a peak of
  // 153,600 kB gives 100 MB.
  return static_cast<double>(statusKB("VmHWM") - before) / 1024.0;
}

}  // namespace benchsite
