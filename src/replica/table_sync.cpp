// The sync of one table: the decision from its stored state, paging one version range, and the
// adaptive page size.

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <system_error>

#include "kiln/core/log.h"
#include "replica/sync_pass.h"
#include "replica/page_ahead.h"
#include "store/catalog/catalog_checkpoint.h"
#include "store/catalog/dictionary_catalog.h"
#include "store/catalog/runtime_catalog.h"
#include "upstream/errors.h"

namespace slot::replica {

namespace {

// The smallest page the adaptive size goes down to.
constexpr int kMinAdaptivePageSize = 1000;

int64_t millisSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

const kiln::Error& errInvalidCursor() {
  static const kiln::Error& e = kiln::Error::Immortal("QEVA返回无效分页游标");
  return e;
}

// Marks the table "failed" with the error's text, keeping its versions, cursor and last sync time.
// Best effort: the pass fails with the table's error either way.
void recordFailure(const store::Store& st, std::string_view table, const kiln::Error& err) {
  auto s = st.State(table);
  if (!s.ok()) return;
  store::State failed = *s;
  failed.Status = std::string(store::kStatusFailed);
  failed.LastError = err.Text();
  (void)st.SetState(failed);
}

}  // namespace

bool IsAdaptivePageSizeError(const kiln::Error& err) {
  if (!err) return false;
  if (upstream::MentionsResponseTooLarge(err)) return true;
  const auto* h = err.As<upstream::HTTPError>();
  if (h == nullptr || h->Status != 400) return false;
  std::string body = h->Body;
  std::transform(body.begin(), body.end(), body.begin(), [](unsigned char c) { return std::tolower(c); });
  return body.find("page_size") != std::string::npos;
}

kiln::Error SyncPass::SyncTable(const kiln::Context& ctx, std::string_view table, std::int64_t target,
                                NextTablePage* next) {
  auto held = lockTable(ctx, table);
  if (!held.ok()) {
    recordFailure(*store_, table, held.error());
    return held.error();
  }
  std::optional<std::int64_t> advanced;
  {
    std::lock_guard<std::mutex> g(authAdvancedMu_);
    if (auto it = authAdvanced_.find(table); it != authAdvanced_.end()) {
      advanced = it->second;
      authAdvanced_.erase(it);
    }
  }
  if (advanced) {
    auto s = store_->ExistingState(table);
    if (s.ok() && s->Applied == *advanced && target < s->Applied) {
      // A login's catch-up already brought the table past this pass's target, which is stale by
      // now; a fresh pass reads newer versions.
      requestPass();
      return {};
    }
  }
  kiln::Error err = syncTableLocked(ctx, table, target, next);
  // Recorded while the lock is still held: a login's catch-up may take the table the moment it is
  // free, and a state read before that catch-up and written after it would put back an older
  // applied version and a cursor of a range already finished.
  if (err && !err.Is(ErrSyncSuperseded())) recordFailure(*store_, table, err);
  return err;
}

kiln::Error SyncPass::syncTableLocked(const kiln::Context& ctx, std::string_view table, std::int64_t target,
                                     NextTablePage* next) {
  const store::Store& st = *store_;
  auto s = st.State(table);
  if (!s.ok()) return s.error();
  if (!s->Cursor.empty() && s->Applied < s->Target) {
    if (target >= s->Target) {
      KILN_TRY(syncTableRange(ctx, table, s->Target, s->Cursor, *s, next));
    } else if (kiln::Error err = st.ResetTable(table)) {
      return kiln::Wrap("未完成快照版本回退时重置本地副本", err);
    }
    s = st.State(table);
    if (!s.ok()) return s.error();
  }
  if (target < s->Applied) {
    if (kiln::Error err = st.ResetTable(table)) return kiln::Wrap("表版本回退时重置本地副本", err);
    s = st.State(table);
    if (!s.ok()) return s.error();
  }
  if (target == s->Applied) {
    if (s->Status == store::kStatusReady) return {};
    store::State ready = *s;
    ready.Target = target;
    ready.Status = std::string(store::kStatusReady);
    ready.LastError.clear();
    ready.LastSync = now();
    return st.SetState(ready);
  }
  return syncTableRange(ctx, table, target, "", *s, next);
}

Prefetch::Prefetch(const kiln::Context& ctx,
                   std::function<kiln::Result<SyncPass::Fetched>(const kiln::Context&)> fetch) {
  auto child = ctx.WithCancel();
  cancel_ = child.cancel;
  result_ = std::async(std::launch::async, [fetch = std::move(fetch), c = child.ctx] { return fetch(c); });
}

Prefetch::~Prefetch() {
  if (!result_.valid()) return;
  cancel_();
  result_.wait();
}

void SyncPass::NextTablePage::SetNext(std::string table, std::int64_t target) {
  nextTable_ = std::move(table);
  nextTarget_ = target;
}

void SyncPass::NextTablePage::Start(SyncPass& m, const kiln::Context& ctx) {
  Drop();
  if (nextTable_.empty()) return;
  std::int64_t from = 0;
  auto s = m.store_->ExistingState(nextTable_);
  if (s.ok()) {
    if (!s->Cursor.empty() || s->Applied >= nextTarget_) return;
    from = s->Applied;
  } else if (!s.error().Is(kiln::db::ErrNoRows())) {
    return;
  }
  PageRequest want{nextTable_, from, nextTarget_, "", std::max(m.cfg_.PageSize, 1)};
  try {
    page_.emplace(ctx, [&m, want](const kiln::Context& c) {
      return m.fetchPage(c, want.table, want.from, want.to, want.cursor, want.pageSize);
    });
    request_ = std::move(want);
  } catch (const std::system_error&) {
    page_.reset();  // no thread to spare: the table fetches its page in its turn
  }
}

std::optional<SyncPass::Fetched> SyncPass::NextTablePage::Take(const PageRequest& request) {
  if (!page_) return std::nullopt;
  if (!(request == request_)) {
    Drop();
    return std::nullopt;
  }
  auto fetched = page_->Take();
  page_.reset();
  if (!fetched.ok()) return std::nullopt;  // fetched again in the table's turn
  return std::move(*fetched);
}

kiln::Error SyncPass::syncTableRange(const kiln::Context& ctx, std::string_view table, std::int64_t target,
                                    std::string cursor, const store::State& state, NextTablePage* nextTable) {
  const store::Store& st = *store_;
  const std::int64_t from = state.Applied;
  int pageSize = std::max(cfg_.PageSize, 1);
  // Every cursor sent in this range: an upstream that hands one back again would make the range
  // run forever.
  std::set<std::string, std::less<>> sent;
  // Page N+1 is fetched while page N is applied: one page in flight at most, so at most two pages
  // are held. The cursor is still saved only with the page that was applied.
  std::optional<Prefetch> ahead;
  for (;;) {
    const bool resumed = !cursor.empty();
    auto fetchStart = std::chrono::steady_clock::now();
    std::optional<Fetched> early;  // this table's first page, fetched before its turn
    if (!ahead && nextTable != nullptr) {
      early = nextTable->Take(NextTablePage::PageRequest{std::string(table), from, target, cursor, pageSize});
    }
    auto fetched = [&]() -> kiln::Result<Fetched> {
      if (early) return std::move(*early);
      return ahead ? ahead->Take() : fetchPage(ctx, table, from, target, cursor, pageSize);
    }();
    ahead.reset();
    if (!fetched.ok()) return fetched.error();
    const int64_t fetchMs = millisSince(fetchStart);  // the wait for the page, not its whole fetch
    pageSize = fetched->pageSize;
    const upstream::Page& page = fetched->page;
    if (resumed) sent.insert(cursor);

    std::string next;
    if (page.HasMore) {
      next = page.NextCursor;
      if (next.empty() || next == cursor || sent.count(next) > 0) return errInvalidCursor();
      if (!syncRequested()) {
        try {
          ahead.emplace(ctx, [this, table = std::string(table), from, target, next, pageSize](const kiln::Context& c) {
            return fetchPage(c, table, from, target, next, pageSize);
          });
        } catch (const std::system_error&) {
          ahead.reset();  // no thread to spare: the next page is fetched after this one, as before
        }
      }
    } else if (nextTable != nullptr && !syncRequested()) {
      nextTable->Start(*this, ctx);  // the last page of this table: the next table's first
    }

    auto fileStart = std::chrono::steady_clock::now();
    auto missing = st.MissingFiles(table, page.Records);
    if (!missing.ok()) return kiln::Wrap("检查同步文件", missing.error());
    for (const auto& f : *missing) {
      auto bytes = client_->DownloadFile(ctx, f.Collection, f.RecordID, f.Filename);
      if (!bytes.ok()) return kiln::Wrap(fmt::format("下载同步文件{}/{}", f.RecordID, f.Filename), bytes.error());
      if (kiln::Error err = st.PutSyncedFile(f, *bytes)) {
        return kiln::Wrap(fmt::format("保存同步文件{}/{}", f.RecordID, f.Filename), err);
      }
    }
    const int64_t fileMs = millisSince(fileStart);

    auto applyStart = std::chrono::steady_clock::now();
    KILN_TRY(st.ApplyPage(table, target, next, !page.HasMore, page.Records));
    const int64_t applyMs = millisSince(applyStart);

    recordsReceived_.fetch_add(static_cast<std::int64_t>(page.Records.size()));
    kiln::log::Info("同步分页已提交", {{"table", table},
                                       {"from_version", from},
                                       {"target", target},
                                       {"resumed", resumed},
                                       {"initializing", from == 0},
                                       {"page_size", pageSize},
                                       {"records", static_cast<int64_t>(page.Records.size())},
                                       {"has_more", page.HasMore},
                                       {"fetch_ms", fetchMs},
                                       {"file_ms", fileMs},
                                       {"apply_ms", applyMs}});
    if (!page.HasMore) return {};
    if (syncRequested()) return ErrSyncSuperseded();
    cursor = std::move(next);
  }
}

kiln::Result<SyncPass::Fetched> SyncPass::fetchPage(const kiln::Context& ctx, std::string_view table, std::int64_t from,
                                                  std::int64_t to, std::string_view cursor, int pageSize) {
  for (;;) {
    auto page = client_->FetchPage(ctx, table, from, to, pageSize, cursor);
    if (page.ok()) return Fetched{pageSize, std::move(*page)};
    if (pageSize <= kMinAdaptivePageSize || !IsAdaptivePageSizeError(page.error())) return page.error();
    const int next = std::max(pageSize / 2, kMinAdaptivePageSize);
    kiln::log::Warn("QEVA同步分页自动降级",
                    {{"table", table}, {"page_size", pageSize}, {"next_page_size", next}, {"error", page.error()}});
    pageSize = next;
  }
}

}  // namespace slot::replica
