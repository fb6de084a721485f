#include <fmt/format.h>

#include <optional>
#include <set>
#include <utility>

#include "kiln/core/parse.h"
#include "kiln/db/collections.h"
#include "kiln/db/records.h"
#include "kiln/filter/db_schema.h"
#include "spastore/internal.h"
#include "spastore/store.h"

namespace slot::spastore {

namespace db = kiln::db;
using kiln::Error;

namespace {

// The members of a binding state that the store reads; others are stored and not read.
struct bindingState {
  bindingRelay Relay;
  std::optional<std::vector<bindingRelay>> Relays;  // absent or null: Relay is the one target
  int64_t Revision = 0;
  Timestamp EffectiveAt;

  static constexpr auto JsonFields() {
    namespace j = kiln::json;
    return j::Fields(j::Field("relay", &bindingState::Relay), j::Field("relays", &bindingState::Relays),
                     j::Field("revision", &bindingState::Revision),
                     j::Field("effective_at", &bindingState::EffectiveAt));
  }
};

constexpr size_t kMaxTargets = 64;

// Whether an object repeats a member name. The uniqueness query reads members with SQLite's
// json_extract, which takes the first of repeated members, while the decoder takes the last: a
// state with repeats would be checked on other targets than the query looks for.
Error checkMembers(kiln::json::Reader& r, bool* repeated) {
  KILN_TRY(r.BeginObject());
  std::set<std::string> names;
  for (;;) {
    bool more = false;
    std::string_view key;
    KILN_TRY(r.NextMember(more, key));
    if (!more) return {};
    if (!names.insert(std::string(key)).second) *repeated = true;
    KILN_TRY(r.SkipValue());
  }
}

// True when the state object, its "relay" object or an object of its "relays" list repeats a
// member name. Malformed text is left to the decoder.
bool repeatsMembers(std::string_view state) {
  kiln::json::Reader r(state);
  if (r.Peek() != '{' || r.BeginObject()) return false;
  std::set<std::string> names;
  bool repeated = false;
  for (;;) {
    bool more = false;
    std::string_view key;
    if (r.NextMember(more, key) || !more) return repeated;
    if (!names.insert(std::string(key)).second) repeated = true;
    const bool relay = key == "relay";
    const bool relays = key == "relays";
    if (relay && r.Peek() == '{') {
      if (checkMembers(r, &repeated)) return repeated;
    } else if (relays && r.Peek() == '[') {
      if (r.BeginArray()) return repeated;
      for (;;) {
        bool element = false;
        if (r.NextElement(element) || !element) break;
        Error err = r.Peek() == '{' ? checkMembers(r, &repeated) : r.SkipValue();
        if (err) return repeated;
      }
    } else if (r.SkipValue()) {
      return repeated;
    }
  }
}

bool allowedTransport(const bindingRelay& t) {
  return (t.Transport == "udp" && t.Kind == "relay") || (t.Transport == "mqtt" && t.Kind == "hvout") ||
         (t.Transport == "mqtt" && t.Kind == "lvout");
}

// Matches a stored binding that holds device/loop parameter `i`: by its "relay" while its "relays"
// is absent or null, else by an element of its "relays" list. Only generated parameter names
// reach the text.
std::string targetCondition(size_t i) {
  const std::string device = fmt::format("device{}", i);
  const std::string loop = fmt::format("loop{}", i);
  return "(((json_type(payload,'$.relays') IS NULL OR json_type(payload,'$.relays')='null') AND "
         "json_extract(payload,'$.relay.device_id')={:" +
         device + "} AND json_extract(payload,'$.relay.loop_id')={:" + loop +
         "}) OR EXISTS (SELECT 1 FROM json_each(payload,'$.relays') AS target WHERE "
         "json_extract(target.value,'$.device_id')={:" +
         device + "} AND json_extract(target.value,'$.loop_id')={:" + loop + "}))";
}

}  // namespace

Error validateBindingTransaction(const db::Db& txApp, const Commit& c) {
  auto state = decodeExact<bindingState>(c.State.text);
  if (!state.ok() || state->Revision < 1 || state->EffectiveAt.IsZero() || repeatsMembers(c.State.text)) {
    return invalid("invalid binding state");
  }
  std::vector<bindingRelay> targets = state->Relays ? std::move(*state->Relays) : std::vector<bindingRelay>{state->Relay};
  if (targets.empty() || targets.size() > kMaxTargets) return invalid("invalid binding target count");
  std::set<std::pair<std::string_view, std::string_view>> seen;
  for (const auto& t : targets) {
    const std::string_view device = kiln::TrimSpace(std::string_view(t.DeviceID));
    const std::string_view loop = kiln::TrimSpace(std::string_view(t.LoopID));
    // Emptiness is judged trimmed; the pair is compared and stored exactly as sent.
    if (device.empty() || t.DeviceID.size() > 128 || loop.empty() || t.LoopID.size() > 256 ||
        !seen.emplace(t.DeviceID, t.LoopID).second) {
      return invalid("invalid binding target");
    }
    if (!allowedTransport(t)) return invalid("invalid binding transport");
  }

  // Not limited to the hotel, and rows of the committing room id never count, whatever their
  // hotel: a room id belongs to one hotel at a time, so its own older rows elsewhere must not lock
  // its relays.
  std::string sql = "SELECT id FROM misc_spa_valve_bindings WHERE room_id != {:room} AND (";
  db::Params params{{"room", c.RoomID}};
  for (size_t i = 0; i < targets.size(); ++i) {
    if (i) sql += " OR ";
    sql += targetCondition(i);
    params[fmt::format("device{}", i)] = targets[i].DeviceID;
    params[fmt::format("loop{}", i)] = targets[i].LoopID;
  }
  sql += ") LIMIT 1";
  auto row = txApp.NewQuery(std::move(sql)).Bind(params).One();
  if (row.ok()) return ErrRelayAlreadyBound();
  if (!row.error().Is(db::ErrNoRows())) return row.error();
  return {};
}

kiln::Result<std::map<std::string, State>> Store::LoadBindings(std::string_view hotelID,
                                                               const std::vector<std::string>& roomIDs) const {
  if (hotelID.empty() || roomIDs.size() > 100) return invalid("invalid binding batch");
  std::map<std::string, State> out;
  if (roomIDs.empty()) return out;
  std::string filter = "hotel_id={:hotel} && key='binding' && (";
  kiln::filter::Params params{{"hotel", std::string(hotelID)}};
  for (size_t i = 0; i < roomIDs.size(); ++i) {
    const std::string& room = roomIDs[i];
    if (room.empty() || room.size() > 128) return invalid("invalid room");
    out[room] = State{0, RawJson(R"({"revision":0})")};
    const std::string name = fmt::format("r{}", i);
    if (i) filter += " || ";
    filter += "room_id={:" + name + "}";
    params[name] = room;
  }
  filter += ")";
  auto c = db::FindCollectionByNameOrId(app_, kValveBindings);
  if (!c.ok()) return c.error();
  kiln::filter::RecordQuery q;
  q.filter = std::move(filter);
  q.params = std::move(params);
  q.limit = 100;
  auto sel = kiln::filter::NewRecordSelect(app_, **c, q);
  if (!sel.ok()) return sel.error();
  Error err = db::EachRecord(app_, *c, *sel, [&](db::Record& r) -> Error {
    out[r.GetString("room_id")] = State{intField(r, "version"), RawJson(jsonField(r, "payload"))};
    return {};
  });
  if (err) return err;
  return out;
}

}  // namespace slot::spastore
