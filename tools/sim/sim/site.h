#pragma once

// A realistic, consistent hotel site for the simulated upstream, and its data-set directory form.
//
// BuildSite fills an Upstream with every table the slot reads: the seven login tables, the hotel
// space (groups, hotels, buildings, floors, room types, rooms, areas, virtual rooms), devices and
// their deployments, the published room-control configuration (templates, loop types, loop
// templates, channels, air definitions, scenes, scene actions), dictionaries with their values,
// translated terms and icon resources (a table with a file field), and users with roles and role
// bindings at several scopes. References are consistent, so the runtime catalog builds from it.
//
// A data-set directory holds the same content as files (written by WriteDataset, read by
// LoadDataset):
//   site.json                     identity, consumer apps, credentials, accounts, tables (in manifest order)
//   collections/<table>.json      the table's collection definition, served byte for byte
//   policies/<table>.json         the table's mutation policy, served byte for byte (optional)
//   records/<table>.json          a JSON list of records, each with "id" and "sync_version"
//   files/<table>/<record>/<name> record files

#include <cstdint>
#include <filesystem>
#include <string>

#include "kiln/core/result.h"
#include "sim/upstream.h"

namespace slot::sim {

struct SiteSize {
  int hotels = 2;
  int buildings_per_hotel = 1;
  int floors_per_building = 2;
  int rooms_per_floor = 3;
  int room_types_per_hotel = 2;
  // Loop templates per published template; each room type of a hotel has one template.
  int loops_per_template = 4;
};

// The size whose site holds about `records` records in all tables (at least the demo size).
SiteSize SiteSizeForRecords(std::int64_t records);

struct SiteOptions {
  SiteSize size;
  // Every account of the site logs in with this password.
  std::string password = "qeva-demo-pass";
};

// The storage namespace of the spa billing service: "misc" with the prefix "misc_", the app
// SPA_BILLING_WEB its only member, and its eight tables each kept to that app and scoped by hotel.
std::string SpaStorageNamespacesJson();

// Adds the site's tables, records, files, accounts and consumer apps to `up`, under a
// "terminal.v3" manifest with the spa billing service's storage namespace. The spa app's catalog
// row admits the first hotel.
void BuildSite(Upstream& up, const SiteOptions& options);

// The usernames BuildSite creates, for tests and the demo's read-me:
//   "admin"     hotel-group binding with children, every module read_write_control
//   "manager"   hotel binding with children
//   "engineer"  building binding with children, device and configuration modules
//   "viewer"    floor binding, project module read
//   "frontdesk" single-room binding, valid until 2099
//   "newbie"    must set a first password
//   "locked"    status "locked"

kiln::Error WriteDataset(const Upstream& up, const std::filesystem::path& dir);
kiln::Error LoadDataset(Upstream& up, const std::filesystem::path& dir);

}  // namespace slot::sim
