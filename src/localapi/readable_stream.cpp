#include "localapi/readable_stream.h"

#include <deque>
#include <memory>
#include <optional>

#include "localapi/hotels.h"
#include "localapi/permissions.h"
#include "localapi/values.h"

namespace slot::localapi {

kiln::Error streamReadable(const kiln::Context& ctx, const MirrorReader& mirror, RequestReadAuthorizer& authz,
                           const ReadableQuery& q, const std::function<kiln::Error(const RecordMap&)>& visit) {
  // One buffer of chunk records for the whole stream, its slots traded with the scan's record.
  auto chunk = std::make_shared<std::vector<RecordMap>>(kReadableChunk);
  size_t used = 0;
  // Checks the chunk gathered so far. The authorizer holds only this chunk of the table, so its
  // cache of the scanned table stays one chunk long however long the table is.
  auto check = [&]() -> kiln::Error {
    if (used == 0) return {};
    // Only the last chunk is short; its tail would otherwise hold records of the one before.
    if (used < chunk->size()) chunk->resize(used);
    authz.bulkPreload(ctx, q.table, used);
    authz.seedChunk(q.table, chunk);
    authz.prefetchScopes(ctx, q.table, *chunk);
    used = 0;
    for (const RecordMap& r : *chunk) {
      if (!authz.canRead(q.table, q.module, r)) continue;
      if (kiln::Error err = visit(r)) return err;
    }
    return {};
  };
  std::optional<RecordSearch> searching;
  if (!q.search.empty()) searching.emplace(q.search);
  // Whether take still has to search: a scan searches on its own.
  bool search = !q.search.empty();
  auto take = [&](RecordMap& r) -> kiln::Error {
    if (q.keep && !q.keep(r)) return {};
    if (archived(r)) return {};
    if (search) {
      if (!searching->In(r)) return {};
    }
    // The slot's earlier record goes back to the scan, whose next export reuses its entries.
    std::swap((*chunk)[used++], r);
    return used == chunk->size() ? check() : kiln::Error{};
  };

  if (q.ids) {
    auto found = mirror.GetMany(q.table, *q.ids);
    if (!found.ok()) return found.error();
    for (auto& [id, r] : *found) {
      if (kiln::Error err = ctx.Err()) return err;
      if (kiln::Error err = take(r)) return err;
    }
  } else {
    // Without a test of the caller's own, which comes first (it may count what it sees), the
    // scan searches each record before it exports it; archived and the read rules are pure
    // tests, so the same records pass.
    const std::string_view scanSearch = q.keep ? std::string_view() : std::string_view(q.search);
    if (!scanSearch.empty()) search = false;
    if (kiln::Error err = mirror.ScanMatching(ctx, q.table, q.filter, q.params, "+id", 0, scanSearch, take)) {
      return err;
    }
  }
  return check();
}

kiln::Result<std::pair<std::vector<RecordMap>, ListMeta>> sortedReadablePage(const kiln::Context& ctx,
                                                                            const MirrorReader& mirror,
                                                                            RequestReadAuthorizer& authz,
                                                                            const ReadableQuery& q,
                                                                            std::string_view sort, int64_t page,
                                                                            int64_t perPage) {
  const std::vector<SortTerm> terms = parseSortSpec(sort);
  const size_t width = terms.size();
  // Per readable record: its keys (one per term) and its id; its position is its index. Kept in
  // blocks of one chunk each, allocated once at their final size: a growing array would hold its
  // old and new copies at once when it moves, which is most of the peak of a long list.
  std::vector<std::vector<SortKey>> keys;
  std::deque<std::string> ids;
  kiln::Error err = streamReadable(ctx, mirror, authz, q, [&](const RecordMap& r) -> kiln::Error {
    if (width != 0) {
      if (keys.empty() || keys.back().size() == kReadableChunk * width) {
        keys.emplace_back().reserve(kReadableChunk * width);
      }
      for (const SortTerm& t : terms) keys.back().push_back(sortKeyOf(r, t.field));
    }
    ids.push_back(printed(r, "id"));
    return {};
  });
  if (err) return err;
  const size_t n = ids.size();
  auto keysOf = [&](size_t i) { return &keys[i / kReadableChunk][(i % kReadableChunk) * width]; };
  const std::vector<size_t> order = stableOrder(n, [&](size_t a, size_t b) {
    return width != 0 && sortKeysBefore(keysOf(a), keysOf(b), terms);
  });
  keys = {};
  const PageSlice s = pageSlice(page, perPage, static_cast<int64_t>(n));
  std::vector<std::string> pageIDs;
  pageIDs.reserve(static_cast<size_t>(s.end - s.start));
  for (int64_t i = s.start; i < s.end; ++i) pageIDs.push_back(std::move(ids[order[static_cast<size_t>(i)]]));
  std::vector<RecordMap> out;
  if (!pageIDs.empty()) {
    auto found = mirror.GetMany(q.table, pageIDs);
    if (!found.ok()) return found.error();
    out.reserve(pageIDs.size());
    for (const std::string& id : pageIDs) {
      if (auto it = found->find(id); it != found->end()) out.push_back(std::move(it->second));
    }
  }
  return std::make_pair(std::move(out), s.meta);
}

}  // namespace slot::localapi
