#pragma once

// Pages a pass fetches ahead of their turn (table_sync.cpp): the next page of a table while its
// current page is applied, and the first page of the next table while the last page of the one
// before it is applied. One page is in flight at most.

#include <functional>
#include <future>
#include <optional>
#include <string>

#include "replica/sync_pass.h"

namespace slot::replica {

// The fetch of one page on its own thread. Dropping it cancels the fetch and waits for it, so
// nothing outlives what started it.
class Prefetch {
 public:
  Prefetch(const kiln::Context& ctx, std::function<kiln::Result<SyncPass::Fetched>(const kiln::Context&)> fetch);
  Prefetch(const Prefetch&) = delete;
  Prefetch& operator=(const Prefetch&) = delete;
  ~Prefetch();
  kiln::Result<SyncPass::Fetched> Take() { return result_.get(); }

 private:
  kiln::CancelFunc cancel_;
  std::future<kiln::Result<SyncPass::Fetched>> result_;
};

// The first page of the pass's next table, fetched while the current table's last page is applied,
// so that a pass over many tables does not wait for each table's first page in turn. It is used
// only when the table's turn asks for exactly the page that was fetched (its stored state may have
// changed meanwhile, by a reset or a login's catch-up); else it is dropped. It is started only once
// the current table has no page ahead, and taken or dropped before the next table fetches anything.
class SyncPass::NextTablePage {
 public:
  // What a page was asked for.
  struct PageRequest {
    std::string table;
    std::int64_t from = 0;
    std::int64_t to = 0;
    std::string cursor;
    int pageSize = 0;
    bool operator==(const PageRequest&) const = default;
  };

  // The table that follows the one being synced, and its target; an empty name after the last.
  void SetNext(std::string table, std::int64_t target);
  // Starts the fetch of the next table's first page as its stored state asks for it, when that is
  // a fresh range (a pending cursor, a reset or nothing to do is left to the table's turn).
  void Start(SyncPass& m, const kiln::Context& ctx);
  // The page fetched early for exactly this request, if it arrived; anything else is dropped and
  // the table fetches its page itself.
  std::optional<SyncPass::Fetched> Take(const PageRequest& request);
  // Cancels a fetch still running and waits for it.
  void Drop() { page_.reset(); }

 private:
  std::string nextTable_;
  std::int64_t nextTarget_ = 0;
  PageRequest request_;
  std::optional<Prefetch> page_;
};

}  // namespace slot::replica
