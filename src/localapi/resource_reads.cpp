// The upstream-shaped generic reads "/api/qeva/v1/{resource}" and "/api/qeva/v1/{resource}/{id}".
#include <set>
#include <string>
#include <vector>

#include <boost/json/array.hpp>
#include <fmt/format.h>

#include "kiln/core/log.h"
#include "kiln/core/parse.h"
#include "localapi/api.h"
#include "localapi/codes.h"
#include "localapi/envelope.h"
#include "localapi/hotels.h"
#include "localapi/locale.h"
#include "localapi/paging.h"
#include "localapi/permissions.h"
#include "localapi/readable_stream.h"
#include "localapi/resources.h"
#include "localapi/terms.h"

namespace slot::localapi {

namespace json = boost::json;

namespace {

constexpr std::string_view kDevices = "devices";
constexpr std::string_view kRooms = "rooms";
constexpr std::string_view kDeploymentsTable = "qeva_device_deployments";
constexpr size_t kMaxFloorIDs = 1000;

// Writes the slow devices-list line as the list handler ends, whichever way it ends.
class SlowDeviceList {
 public:
  // Only the devices list is timed; for any other resource the destructor returns at once. The
  // event and clock are held by reference and must outlive this object.
  SlowDeviceList(const kiln::http::RequestEvent& e, const kiln::Clock& clock, std::string_view resource)
      : e_(e), clock_(clock), devices_(resource == kDevices), start_(clock.Now()) {}
  // A copy would write the line a second time.
  SlowDeviceList(const SlowDeviceList&) = delete;
  SlowDeviceList& operator=(const SlowDeviceList&) = delete;
  ~SlowDeviceList() {
    if (!devices_) return;
    const std::chrono::nanoseconds elapsed = clock_.Now().Sub(start_);
    // Exactly one second is still silent; only more than that is logged.
    if (elapsed <= std::chrono::seconds(1)) return;
    kiln::log::Plain(fmt::format("device_list stage={} candidates={} elapsed={} canceled={}", stage, candidates,
                                 kiln::FormatDuration(elapsed), e_.Ctx().Err() ? "true" : "false"));
  }

  // The step the handler last entered, so the line tells where a slow request ended. It is a view:
  // assign only text that outlives the object, such as a literal.
  std::string_view stage = "authorization";
  // Counted by the list's keep test as records reach it, so it stays 0 when the handler ends
  // earlier.
  int64_t candidates = 0;

 private:
  const kiln::http::RequestEvent& e_;
  const kiln::Clock& clock_;
  const bool devices_;
  const kiln::Time start_;
};

// The query parameters of a list, each its first value.
struct ListParams {
  std::string alias;
  std::string value;
  std::string hotel;
  // Kept as sent, unlike the trimmed values above; parseLocalIDList receives the raw text.
  std::string floors;
};

// The devices with a deployment, of any status, in a room of the hotel: their ids in first-seen
// order of the deployments' ids.
kiln::Result<std::vector<std::string>> hotelDeploymentDevices(const kiln::Context& ctx, const MirrorReader& mirror,
                                                              const std::string& hotel) {
  const std::string filter = std::string(resourceHotelPath("deployments")) + "={:hotel}";
  std::vector<std::string> ids;
  std::set<std::string, std::less<>> seen;
  kiln::Error err =
      mirror.Scan(ctx, kDeploymentsTable, filter, {{"hotel", hotel}}, "+id", 0, [&](RecordMap& d) -> kiln::Error {
        std::string device = valueString(d, "deployments_device");
        // A device with three deployments is listed once, at its first. insert copies the id into
        // the set, which leaves the string free to be moved into the list.
        if (!device.empty() && seen.insert(device).second) ids.push_back(std::move(device));
        return {};
      });
  if (err) return err;
  return ids;
}

}  // namespace

// Works from cheap refusals to costly reads: identity, resource, parameters, candidates, page,
// then localization. The query built here is run by sortedReadablePage, which calls keep for the
// candidates; keep refers to locals of this method, so q must not be used after it returns.
kiln::Error API::ResourceList(kiln::http::RequestEvent& e) {
  if (d_.mirror == nullptr) return fail(e, kNotImplemented);
  const std::string name = e.PathValue("resource");
  // Created before the caller is checked, so the time spent on authorization counts too.
  SlowDeviceList slow(e, *d_.clock, name);
  auto c = caller(e);
  if (!c.ok()) return authFail(e, c.error());
  // One mirror serves all reads below: the page's ids are found in a scan and their records read
  // later, which needs both to see the same snapshot.
  const RequestMirror mirror(*d_.mirror, e.Ctx());
  const Resource* row = findResource(resourceCatalog(), name);
  if (row == nullptr) return fail(e, kResourceNotFound);
  if (machineOnlyResource(name)) return fail(e, kMachineOnlyResource);
  const std::string table(row->table);
  if (!mirror->ExistingState(table).ok()) return fail(e, kResourceTableNotSynced);
  // The candidate read would refuse an inactive collection; refusing it first spares the checks
  // below a read whose answer is already known.
  auto sc = mirror->SyncCollection(table);
  if (!sc.ok() || sc->Status != store::kCollectionActive) return fail(e, kTableRetired);

  // The parameter checks run before the candidates are read, so a bad request reads no table.
  slow.stage = "hotel_scope";
  const kiln::http::Request& req = e.Request();
  ListParams p{kiln::TrimSpace(req.Query("filter")), kiln::TrimSpace(req.Query("filter_value")),
               kiln::TrimSpace(req.Query("hotel_id")), std::string(req.Query("floor_ids"))};
  const std::string_view aliasField = resourceFilterField(name, p.alias);
  // A field and a value go together. With neither, the list is unfiltered; a known filter with an
  // empty filter_value, or a value with no matching field, is refused rather than ignored.
  if ((!p.alias.empty() || !p.value.empty()) && (aliasField.empty() || p.value.empty())) {
    return fail(e, kInvalidFilter);
  }
  // One authorizer serves the hotel check, the hotel match and the record checks: it only caches.
  RequestReadAuthorizer authz(*mirror, c->Subject, c->Audience, *d_.clock);
  const std::string_view hotelPath = resourceHotelPath(name);
  if (!p.hotel.empty()) {
    if (!hotelScopedResource(name)) return fail(e, kHotelScopeUnsupported);
    // A hotel that does not exist and one the caller has no level in get the same answer, so the
    // reply does not tell which it was.
    if (!mirror->Get(kTableHotels, p.hotel).ok()) return fail(e, kHotelReadDenied);
    if (rank(authz.effectiveLevel(kScopeHotel, p.hotel, kModuleProject)) == 0) return fail(e, kHotelReadDenied);
  }
  auto floors = parseLocalIDList(p.floors, kMaxFloorIDs);
  if (!floors.ok()) return fail(e, kFloorFilterTooLong, floors.error().Text());
  // Refused rather than ignored, since the caller would take an unfiltered list for a filtered
  // one.
  if (!floors->empty() && name != kRooms) return fail(e, kFloorFilterRoomsOnly);
  if (kiln::Error err = e.Ctx().Err()) return err;

  slow.stage = "candidate_query";
  ReadableQuery q;
  q.table = table;
  q.module = std::string(row->module);
  q.search = searchFold(kiln::TrimSpace(req.Query("q")));
  // Devices of a hotel are found through its deployments, so this path reads by ids and leaves
  // q.filter empty.
  const bool devicePath = name == kDevices && !p.hotel.empty();
  if (devicePath) {
    auto ids = hotelDeploymentDevices(e.Ctx(), *mirror, p.hotel);
    if (!ids.ok()) {
      // A read broken off by cancellation also fails; asking the context first keeps it from being
      // reported as a query failure.
      if (kiln::Error err = e.Ctx().Err()) return err;
      return fail(e, kQueryFailed, ids.error().Text());
    }
    // Set even when empty: a hotel without deployments then has no candidates, whereas an unset
    // ids would read every device.
    q.ids = std::move(*ids);
  } else {
    std::vector<std::string> terms;
    if (!aliasField.empty()) {
      // Only the field name enters the expression; the caller's value is bound as a parameter and
      // cannot change the filter's structure.
      terms.push_back(std::string(aliasField) + "={:value}");
      q.params.emplace("value", p.value);
    }
    if (!hotelPath.empty() && !p.hotel.empty()) {
      terms.push_back(std::string(hotelPath) + "={:hotel}");
      q.params.emplace("hotel", p.hotel);
    }
    // With both terms the filter reads "<field>={:value} && <path>={:hotel}"; with none it stays
    // empty and every record is a candidate.
    for (const std::string& t : terms) q.filter += (q.filter.empty() ? "" : " && ") + t;
  }
  // Without a hotel path the hotel of each candidate is worked out from its device's active
  // deployment: those are read once for the whole list.
  const bool matchHotel = !p.hotel.empty() && hotelPath.empty();
  if (matchHotel) authz.bulkPreload(e.Ctx(), table, q.ids ? q.ids->size() : kReadableChunk);
  const std::set<std::string, std::less<>> floorSet(floors->begin(), floors->end());
  q.keep = [&](const RecordMap& r) {
    const Value* aliased = aliasField.empty() ? nullptr : fieldOf(r, aliasField);
    // The devices read through deployments are narrowed by the alias before they count.
    if (devicePath && !aliasField.empty() && (valueString(aliased).empty() || !equalsFilterText(aliased, p.value))) {
      return false;
    }
    ++slow.candidates;
    // Asked on the filter path too, so a record the database comparison let through must also
    // match by the text rule used for devices.
    if (!aliasField.empty() && !equalsFilterText(aliased, p.value)) return false;
    if (matchHotel && authz.hotelFor(table, &r) != p.hotel) return false;
    // Floors are compared in printed form, because the requested ids are text. An empty set means
    // no floor restriction.
    if (!floorSet.empty() && floorSet.count(printed(r, "rooms_floor")) == 0) return false;
    return true;
  };
  auto page = sortedReadablePage(e.Ctx(), *mirror, authz, q, row->sort, pagingNumber(req.Query("page")),
                                 pagingNumber(req.Query("per_page")));
  // Cancellation is looked at before the page's own error, for the same reason as in the
  // deployments read.
  if (kiln::Error err = e.Ctx().Err()) return err;
  if (!page.ok()) return fail(e, kQueryFailed, page.error().Text());

  slow.stage = "localization";
  TermResolver resolver(&*mirror, requestLocale(&req));
  resolver.prime(table, page->first);
  json::array data;
  data.reserve(page->first.size());
  for (const RecordMap& r : page->first) data.push_back(resolver.localizedDTO(table, r, row->prefix));
  if (kiln::Error err = e.Ctx().Err()) return err;
  slow.stage = "response";
  return ok(e, std::move(data), page->second);
}

// Reads one record by id and puts it through filterAuthorized as a list of one, so the decision
// comes from the resource's module just as it does for many records.
kiln::Error API::ResourceGet(kiln::http::RequestEvent& e) {
  if (d_.mirror == nullptr) return fail(e, kNotImplemented);
  auto c = caller(e);
  if (!c.ok()) return authFail(e, c.error());
  const RequestMirror mirror(*d_.mirror, e.Ctx());
  const std::string name = e.PathValue("resource");
  const Resource* row = findResource(resourceCatalog(), name);
  if (row == nullptr) return fail(e, kResourceNotFound);
  if (machineOnlyResource(name)) return fail(e, kMachineOnlyResource);
  const std::string table(row->table);
  if (!mirror->ExistingState(table).ok()) return fail(e, kResourceTableNotSynced);
  auto rec = mirror->Get(table, e.PathValue("id"));
  // Missing, archived and, below, unreadable records share one answer, so the reply does not
  // reveal that a record exists.
  if (!rec.ok() || archived(*rec)) return fail(e, kRecordNotFound);
  std::vector<RecordMap> one;
  one.push_back(std::move(*rec));
  std::vector<RecordMap> kept = filterAuthorized(*mirror, table, row->module, std::move(one), e.Request(),
                                                 c->Subject, c->Audience, *d_.clock);
  if (kept.empty()) return fail(e, kRecordNotFound);
  TermResolver resolver(&*mirror, requestLocale(&e.Request()));
  resolver.prime(table, kept);
  return ok(e, resolver.localizedDTO(table, kept.front(), row->prefix));
}

}  // namespace slot::localapi
