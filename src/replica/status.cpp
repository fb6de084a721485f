// The status report sent upstream, the progress estimate of an unfinished snapshot, and the
// probe and status maps shown locally.

#include <cmath>
#include <set>

#include "buildinfo/buildinfo.h"
#include "kiln/core/base64.h"
#include "kiln/core/log.h"
#include "kiln/json/record.h"
#include "replica/manager.h"

namespace slot::replica {

namespace {

// What the upstream's page cursor holds when it can be read.
struct progressCursor {
  std::string Table;
  std::int64_t From = 0;
  std::int64_t To = 0;
  std::int64_t Version = 0;
  std::string ID;

  static constexpr auto JsonFields() {
    namespace j = kiln::json;
    return j::Fields(j::Field("table", &progressCursor::Table), j::Field("from", &progressCursor::From),
                     j::Field("to", &progressCursor::To), j::Field("version", &progressCursor::Version),
                     j::Field("id", &progressCursor::ID));
  }
};

// A character's index is its digit value: '0' is 0, 'a' is 10 and 'z' is 35.
constexpr std::string_view kBase36 = "0123456789abcdefghijklmnopqrstuvwxyz";
constexpr std::size_t kCursorIDLength = 15;

// Clears the flag on every way out of a report.
struct flagReset {
  std::atomic<bool>& flag;
  ~flagReset() { flag.store(false); }
};

}  // namespace

// Reads the cursor's ID as a base-36 fraction between 0 and 1 and shows it as a percentage, which
// assumes IDs spread evenly over their range. A cursor that cannot be decoded or does not fit the
// state gives no estimate.
std::optional<upstream::BatchProgress> EstimateBatchProgress(const store::State& s) {
  if (s.Cursor.empty()) return std::nullopt;
  auto raw = kiln::Base64RawURLDecode(s.Cursor);
  if (!raw.ok()) return std::nullopt;
  auto c = kiln::json::Decode<progressCursor>(*raw);
  if (!c.ok()) return std::nullopt;
  // A cursor for another table or range says nothing about the batch now pending.
  if (c->Table != s.Table || c->From != s.Applied || c->To != s.Target) return std::nullopt;
  // The range excludes From and includes To: for 10 to 20, versions 11 through 20 pass and 10 does
  // not.
  if (!(c->From < c->Version && c->Version <= c->To)) return std::nullopt;
  if (c->ID.size() != kCursorIDLength) return std::nullopt;
  double f = 0;
  double scale = 1;
  for (char ch : c->ID) {
    const auto d = kBase36.find(ch);
    if (d == std::string_view::npos) return std::nullopt;
    // The first character weighs 1/36, the next 1/1296: an ID of 'i' (18) followed by zeros gives
    // 0.5, so 50 percent.
    scale /= 36;
    f += static_cast<double>(d) * scale;
  }
  // Rounds down to one decimal, so 0.12345 becomes 12.3; the cap keeps an unfinished batch from
  // showing 100 when the sum rounds up to 1.
  return upstream::BatchProgress{.Percent = std::min(99.9, std::floor(1000 * f) / 10), .Version = c->Version};
}

void Manager::report(const kiln::Context& ctx) {
  bool idle = false;
  if (!reporting_.compare_exchange_strong(idle, true)) return;
  // Created only after the exchange succeeds; a caller turned away above must not clear the flag
  // of the report still running.
  flagReset reset{reporting_};
  if (!client_) return;

  upstream::StatusReport r;
  r.PluginVersion = version_;
  r.Platform = platform_;
  // The first match wins: a running pass hides both ready and an old error, and an error shows as
  // degraded only while not ready.
  if (syncing_.load()) {
    r.State = "syncing";
  } else if (ready_.load()) {
    r.State = "ready";
  } else if (!lastError_.Text().empty()) {
    r.State = "degraded";
  } else {
    r.State = "starting";
  }
  if (store_) {
    upstream::Manifest m;
    // Meta returns an error, so the negation means it was read; otherwise the report still goes
    // out, without manifest version or tables.
    if (!store_->Meta(store::kMetaManifest, m)) {
      r.ManifestVersion = m.ManifestVersion;
      std::set<std::string, std::less<>> assigned;
      for (const auto& t : m.Tables) assigned.insert(t.Collection);
      if (auto states = store_->Tables(); states.ok()) {
        for (const auto& s : *states) {
          // Stored tables that the manifest no longer lists are left out, as are retired ones.
          if (!assigned.count(s.Table) || s.Status == store::kStatusRetired) continue;
          upstream::ReportedTable t;
          t.BatchProgress = EstimateBatchProgress(s);
          t.Applied = s.Applied;
          t.Target = s.Target;
          t.Status = s.Status;
          t.LastError = s.LastError;
          if (!s.LastSync.IsZero()) t.LastSyncAt = kiln::FormatRFC3339Nano(s.LastSync);
          r.Tables.emplace(s.Table, std::move(t));
        }
      }
    }
  }
  r.LastError = lastError_.Text();
  r.LastSuccessAt = lastSuccess_.Text();
  // A failed send is only logged; the next report is built afresh from the current state, so
  // nothing is queued.
  if (kiln::Error err = client_->ReportStatus(ctx, r)) {
    kiln::log::Debug("数据终端状态上报失败", {{"error", err}});
  }
}

boost::json::object Manager::probe() const {
  boost::json::object o;
  o["ready"] = ready_.load();
  o["syncing"] = syncing_.load();
  o["last_error"] = lastError_.Text();
  o["plugin_version"] = version_;
  o["platform"] = platform_;
  if (options_.buildStamps) {
    o["build"] = options_.buildStamps();
  } else {
    const auto stamps = buildinfo::Snapshot();
    boost::json::object b;
    b["source_revision"] = stamps.source_revision;
    b["source_digest"] = stamps.source_digest;
    b["build_time"] = stamps.build_time;
    o["build"] = std::move(b);
  }
  o["applied_manifest_version"] = manifestVersion_.load();
  auto version = kiln::json::ToValue(catalog_.Version());
  o["runtime_catalog"] = version.ok() ? std::move(*version) : boost::json::value(nullptr);
  // Load tells unset from empty: the key is absent until a refresh has stored a text, and an empty
  // text is still shown.
  if (auto refresh = catalogLastError_.Load()) o["runtime_catalog_refresh_error"] = *refresh;
  return o;
}

boost::json::object Manager::ProbeStatus() const { return probe(); }

boost::json::object Manager::Status() const {
  boost::json::object o = probe();
  // A missing store becomes an error result, so both it and a failed read give null tables,
  // distinct from the empty array of a store without tables.
  auto states = store_ ? store_->Tables() : kiln::Result<std::vector<store::State>>(kiln::Error::New("no store"));
  if (states.ok()) {
    boost::json::array list;
    for (const auto& s : *states) list.push_back(store::StateToJSON(s));
    o["tables"] = std::move(list);
  } else {
    o["tables"] = nullptr;
  }
  return o;
}

}  // namespace slot::replica
