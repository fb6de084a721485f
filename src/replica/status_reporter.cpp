// The status report sent upstream, the progress estimate of an unfinished snapshot, and the
// probe and status maps shown locally.

#include "replica/status_reporter.h"

#include <chrono>
#include <cmath>
#include <set>

#include "buildinfo/buildinfo.h"
#include "kiln/core/base64.h"
#include "kiln/core/log.h"
#include "kiln/json/record.h"
#include "replica/signal.h"

namespace slot::replica {

namespace {

// What the upstream's page cursor holds when it can be read.
struct progressCursor {
  // Table, From and To tie a cursor to one table and one version range. EstimateBatchProgress
  // turns down a cursor whose three values differ from the stored state.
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

// A character's index is its digit value: '0' is 0, 'a' is 10, 'z' is 35. An uppercase letter is
// not found and makes the cursor unreadable.
constexpr std::string_view kBase36 = "0123456789abcdefghijklmnopqrstuvwxyz";
constexpr std::size_t kCursorIDLength = 15;
constexpr std::chrono::seconds kStatusInterval{60};

// Clears the flag on every way out of a report.
struct flagReset {
  std::atomic<bool>& flag;
  ~flagReset() { flag.store(false); }
};

}  // namespace

// The percentage is the place of the cursor's id within the whole id space, not the share of
// versions done, so it is a fair estimate only when ids are spread evenly.
std::optional<upstream::BatchProgress> EstimateBatchProgress(const store::State& s) {
  if (s.Cursor.empty()) return std::nullopt;
  auto raw = kiln::Base64RawURLDecode(s.Cursor);
  if (!raw.ok()) return std::nullopt;
  auto c = kiln::json::Decode<progressCursor>(*raw);
  if (!c.ok()) return std::nullopt;
  if (c->Table != s.Table || c->From != s.Applied || c->To != s.Target) return std::nullopt;
  // With From 10 and To 20, versions 11 to 20 pass; 10 is already applied and 21 lies beyond the
  // target.
  if (!(c->From < c->Version && c->Version <= c->To)) return std::nullopt;
  if (c->ID.size() != kCursorIDLength) return std::nullopt;
  double f = 0;
  double scale = 1;
  // The first digit counts in 36ths, the next in 1296ths and so on. An id that starts with 'i'
  // (digit 18) gives 18/36 = 0.5 plus a smaller rest.
  for (char ch : c->ID) {
    const auto d = kBase36.find(ch);
    if (d == std::string_view::npos) return std::nullopt;
    scale /= 36;
    f += static_cast<double>(d) * scale;
  }
  // Cut, not rounded, to one decimal: 0.98765 gives floor(987.65) / 10 = 98.7. An id of nothing
  // but 'z' can round up to 1 in a double, and the cap keeps an unfinished snapshot from showing
  // 100.
  return upstream::BatchProgress{.Percent = std::min(99.9, std::floor(1000 * f) / 10), .Version = c->Version};
}

StatusReporter::StatusReporter(StatusReporterParts parts) : p_(std::move(parts)) {
  if (p_.version.empty()) p_.version = "dev";
  if (p_.timer == nullptr) p_.timer = &SteadyTimer();
}

void StatusReporter::Report(const kiln::Context& ctx) {
  bool idle = false;
  if (!reporting_.compare_exchange_strong(idle, true)) return;
  // Must come after the exchange: set up earlier, a call that was turned away would clear the flag
  // of the report still running.
  flagReset reset{reporting_};
  if (!p_.client) return;
  const SyncStatus& status = *p_.status;

  upstream::StatusReport r;
  r.PluginVersion = p_.version;
  r.Platform = kPlatform;
  // The first match wins. A running pass hides both ready and an old error, and an error shows as
  // degraded only while the replica is not ready.
  if (status.syncing.load()) {
    r.State = "syncing";
  } else if (status.ready.load()) {
    r.State = "ready";
  } else if (!status.lastError.Text().empty()) {
    r.State = "degraded";
  } else {
    r.State = "starting";
  }
  if (p_.store) {
    upstream::Manifest m;
    // Meta returns an error, so the negation means the manifest was read. Otherwise the report
    // still goes out, without tables.
    if (!p_.store->Meta(store::kMetaManifest, m)) {
      r.ManifestVersion = m.ManifestVersion;
      std::set<std::string, std::less<>> assigned;
      for (const auto& t : m.Tables) assigned.insert(t.Collection);
      if (auto states = p_.store->Tables(); states.ok()) {
        for (const auto& s : *states) {
          // A state can outlive its table's place in the manifest, so such tables are left out as
          // retired ones are.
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
  r.LastError = status.lastError.Text();
  r.LastSuccessAt = status.lastSuccess.Text();
  // A failed report is neither kept nor retried here; the next one is built afresh from the
  // current state.
  if (kiln::Error err = p_.client->ReportStatus(ctx, r)) {
    kiln::log::Debug("数据终端状态上报失败", {{"error", err}});
  }
}

void StatusReporter::Run(const kiln::Context& ctx) {
  const Timer& timer = *p_.timer;
  // Nothing notifies this local signal, so the wait ends at the deadline or with the context.
  Signal never;
  auto next = timer.Now() + kStatusInterval;
  for (;;) {
    if (never.WaitUntil(ctx, timer, next) == Signal::Wake::kDone) return;
    // Missed deadlines collapse into one report. With the deadline at 120 s and a wake at 210 s,
    // one report goes out and the next is due at 240 s.
    const auto now = timer.Now();
    while (next <= now) next += kStatusInterval;
    Report(ctx);
  }
}

boost::json::object StatusReporter::Probe() const {
  const SyncStatus& status = *p_.status;
  boost::json::object o;
  o["ready"] = status.ready.load();
  o["syncing"] = status.syncing.load();
  o["last_error"] = status.lastError.Text();
  o["plugin_version"] = p_.version;
  o["platform"] = kPlatform;
  if (p_.buildStamps) {
    o["build"] = p_.buildStamps();
  } else {
    const auto stamps = buildinfo::Snapshot();
    boost::json::object b;
    b["source_revision"] = stamps.source_revision;
    b["source_digest"] = stamps.source_digest;
    b["build_time"] = stamps.build_time;
    o["build"] = std::move(b);
  }
  o["applied_manifest_version"] = status.appliedManifestVersion.load();
  // A version that cannot be turned into JSON shows as null, so the key is present either way; the
  // refresh error's key appears only when there is one.
  auto version = kiln::json::ToValue(p_.catalog->Version());
  o["runtime_catalog"] = version.ok() ? std::move(*version) : boost::json::value(nullptr);
  if (auto refresh = p_.catalogLastError->Load()) o["runtime_catalog_refresh_error"] = *refresh;
  return o;
}

boost::json::object StatusReporter::Status() const {
  boost::json::object o = Probe();
  // A missing store becomes an error result and shares the null branch with a failed read. An
  // empty array therefore means the store was read and holds no tables.
  auto states = p_.store ? p_.store->Tables() : kiln::Result<std::vector<store::State>>(kiln::Error::New("no store"));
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
