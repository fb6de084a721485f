/*
 * Checks device tokens and ties authorization snapshots to one source of slot data. slotEpoch
 * hashes the source into a number, stampSnapshot writes it into a reply's version map, and
 * snapshotQuery lets a `since` map through only if it carries the same number. The JSON helpers
 * split an object into raw slices, so that only the versions are parsed and rebuilt. catalogFrame
 * stands apart and formats one server-sent event.
 */
#include "localapi/device.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <optional>

#include "kiln/core/crypto.h"
#include "kiln/core/parse.h"
#include "kiln/json/reader.h"
#include "kiln/json/write.h"
#include "upstream/paths.h"

namespace slot::localapi {

namespace json = kiln::json;

namespace {

constexpr std::size_t kMinDeviceToken = 32;

// A JSON integer that fits 64 bits; fractions, exponents and other kinds are refused.
kiln::Error readInt64(json::Reader& r, std::int64_t& out) {
  // Looking at the first character refuses null, strings and objects before a number is read.
  if (r.Peek() != '-' && (r.Peek() < '0' || r.Peek() > '9')) return r.Mismatch("int64");
  json::Reader::Number n;
  KILN_TRY(r.ReadNumber(n));
  const char* end = n.text.data() + n.text.size();
  auto [p, ec] = std::from_chars(n.text.data(), end, out);
  // from_chars stops at the first character it can't use, so "12.5" leaves p short of end;
  // 9223372036854775808 sets ec because it is one above the largest int64.
  if (!n.integral || ec != std::errc() || p != end) return r.TypeError("number " + std::string(n.text), "int64");
  return {};
}

// An object of texts to 64-bit integers; a repeated name keeps its last value. `null` is refused.
kiln::Error readVersionMap(std::string_view text, std::map<std::string, std::int64_t>& out) {
  json::Reader r(text);
  KILN_TRY(r.BeginObject());
  for (;;) {
    bool more = false;
    std::string_view key;
    KILN_TRY(r.NextMember(more, key));
    if (!more) break;
    // Copied before the value is read, so the map doesn't depend on how long the reader keeps the
    // key's bytes valid.
    std::string name(key);
    std::int64_t v = 0;
    KILN_TRY(readInt64(r, v));
    out.insert_or_assign(std::move(name), v);
  }
  // Anything but the end after the closing brace makes the whole text invalid.
  return r.ExpectEnd();
}

// The members of an object as raw slices of `text`, by name; a repeated name keeps its last value.
kiln::Error readRawMembers(std::string_view text, std::map<std::string, std::string_view>& out) {
  json::Reader r(text);
  KILN_TRY(r.BeginObject());
  for (;;) {
    bool more = false;
    std::string_view key;
    KILN_TRY(r.NextMember(more, key));
    if (!more) break;
    std::string name(key);
    std::string_view raw;
    KILN_TRY(r.CaptureValue(raw));
    // The slice points into `text`, which must outlive the map.
    out.insert_or_assign(std::move(name), raw);
  }
  return r.ExpectEnd();
}

kiln::Error appendCompact(std::string& out, std::string_view raw) {
  json::Reader r(raw);
  return r.CompactValue(out);
}

const kiln::Error& errInvalidSnapshot() {
  static const kiln::Error& e = kiln::Error::Immortal("snapshot versions are not an object of integers");
  return e;
}

}  // namespace

bool deviceTokenAccepted(std::string_view configured, std::string_view authorization) {
  // Without this check an empty configured token would equal a blank header.
  if (configured.size() < kMinDeviceToken) return false;
  constexpr std::string_view kBearer = "Bearer ";
  if (authorization.substr(0, kBearer.size()) == kBearer) authorization.remove_prefix(kBearer.size());
  authorization = kiln::TrimSpace(authorization);
  return authorization.size() == configured.size() && kiln::ConstantTimeEqual(authorization, configured);
}

std::uint64_t slotEpoch(const runtimecatalog::Version& v) {
  const std::string text =
      fmt::format("{}:{}:{}:{}:{}", v.PublisherEpoch, v.SourceInstance, v.SourceGeneration, v.TerminalID, v.AppCode);
  const kiln::Sha256Digest d = kiln::Sha256(text);
  // Widening each byte to 64 bits first keeps the sum below from wrapping: bytes 00 00 01 02 give
  // 258 and so epoch 259, while ff ff ff ff gives 4294967296 rather than 0.
  const std::uint64_t head =
      (std::uint64_t{d[0]} << 24) | (std::uint64_t{d[1]} << 16) | (std::uint64_t{d[2]} << 8) | std::uint64_t{d[3]};
  // The result is never 0, the value snapshotQuery assumes for a map without an epoch, so such a
  // map never matches.
  return head + 1;
}

std::string snapshotQuery(std::vector<std::pair<std::string, std::string>> pairs, std::uint64_t epoch) {
  auto first = std::find_if(pairs.begin(), pairs.end(), [](const auto& p) { return p.first == "since"; });
  if (first != pairs.end() && !first->second.empty()) {
    std::map<std::string, std::int64_t> since;
    // An Error tests true on failure, so keep starts true only when the map was parsed.
    bool keep = !readVersionMap(first->second, since);
    if (keep) {
      auto it = since.find(std::string(kSlotEpochKey));
      const std::int64_t claimed = it == since.end() ? 0 : it->second;
      // The sign is tested before the cast, which would turn a negative claim into a large
      // positive number.
      keep = claimed >= 0 && static_cast<std::uint64_t>(claimed) == epoch;
    }
    if (!keep) {
      pairs.erase(std::remove_if(pairs.begin(), pairs.end(), [](const auto& p) { return p.first == "since"; }),
                  pairs.end());
    }
  }
  // The sort must be stable to keep repeated names in order: b=2, a=1, b=1 becomes a=1, b=2, b=1.
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return upstream::FormQuery(pairs);
}

// Writes an object of `members` in their (key) order, each value written by `value`.
template <class Members, class WriteValue>
kiln::Error appendObject(std::string& out, const Members& members, WriteValue value) {
  // A failing `value` leaves `out` half written, so the caller must then discard it.
  out.push_back('{');
  bool first = true;
  for (const auto& [name, v] : members) {
    if (!first) out.push_back(',');
    first = false;
    json::AppendString(out, name);
    out.push_back(':');
    KILN_TRY(value(name, v));
  }
  out.push_back('}');
  return {};
}

// Opens the body one layer at a time, outer object, `data`, then `versions`, and gives the same
// error for a missing or malformed layer. The slices in outer and inner point into body, which has
// to stay alive until the output is written.
kiln::Result<std::string> stampSnapshot(std::string_view body, std::uint64_t epoch) {
  std::map<std::string, std::string_view> outer;
  if (readRawMembers(body, outer)) return errInvalidSnapshot();
  auto data = outer.find("data");
  if (data == outer.end()) return errInvalidSnapshot();
  std::map<std::string, std::string_view> inner;
  if (readRawMembers(data->second, inner)) return errInvalidSnapshot();
  auto raw = inner.find("versions");
  if (raw == inner.end()) return errInvalidSnapshot();
  std::map<std::string, std::int64_t> versions;
  if (readVersionMap(raw->second, versions)) return errInvalidSnapshot();
  // Replaces an epoch already in the map. The cast can't overflow, as an epoch is at most 2^32.
  versions.insert_or_assign(std::string(kSlotEpochKey), static_cast<std::int64_t>(epoch));

  std::string out;
  // Room for the added member, which takes at most 26 bytes with its comma: 14 for the quoted key,
  // 1 for the colon and 10 for 4294967296.
  out.reserve(body.size() + 32);
  // Every member but data.versions is copied from its raw slice; the versions are written anew.
  KILN_TRY(appendObject(out, outer, [&](const std::string& name, std::string_view value) -> kiln::Error {
    if (name != "data") return appendCompact(out, value);
    return appendObject(out, inner, [&](const std::string& iname, std::string_view ivalue) -> kiln::Error {
      // Only the `versions` inside `data` is rebuilt; a member of that name in the outer object is
      // copied like the others.
      if (iname != "versions") return appendCompact(out, ivalue);
      return appendObject(out, versions, [&](const std::string&, std::int64_t version) -> kiln::Error {
        json::AppendInt(out, version);
        return {};
      });
    });
  }));
  return out;
}

std::string catalogFrame(const runtimecatalog::Version& v, std::string_view versionJSON) {
  // The event's data must stay on one line; the writer never emits a raw line break, but a
  // trailing one would end the data field early.
  while (!versionJSON.empty() && versionJSON.back() == '\n') versionJSON.remove_suffix(1);
  // The empty line at the end completes the event. Epoch 7, revision 12 and Ready set give "id:
  // 7:12" and "event: catalog.available".
  return fmt::format("id: {}:{}\nevent: {}\ndata: {}\n\n", v.PublisherEpoch, v.Revision,
                     v.Ready ? "catalog.available" : "catalog.pending", versionJSON);
}

}  // namespace slot::localapi
