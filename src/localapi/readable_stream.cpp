#include "localapi/readable_stream.h"

#include <algorithm>
#include <deque>
#include <memory>
#include <optional>

#include "localapi/hotels.h"
#include "localapi/permissions.h"
#include "localapi/values.h"

namespace slot::localapi {

namespace {

using Visit = std::function<kiln::Error(const RecordMap&)>;

// Checks candidates chunk by chunk and hands the readable ones to visit, in the order given.
class Chunks {
 public:
  Chunks(const kiln::Context& ctx, RequestReadAuthorizer& authz, const ReadableQuery& q, Visit visit)
      : ctx_(ctx), authz_(authz), q_(q), visit_(std::move(visit)) {}

  // The slot of the next candidate. Its earlier record stays in it: a caller that fills it in
  // place reuses its entries.
  RecordMap& next() { return (*chunk_)[used_]; }
  // Takes the candidate in the next slot; checks the chunk once it is full.
  kiln::Error add() {
    ++used_;
    return used_ == chunk_->size() ? check() : kiln::Error{};
  }
  // Checks the chunk gathered so far. The authorizer holds only this chunk of the table, so its
  // cache of the scanned table stays one chunk long however long the table is.
  kiln::Error check() {
    if (used_ == 0) return {};
    // Only the last chunk is short; its tail would otherwise hold records of the one before.
    if (used_ < chunk_->size()) chunk_->resize(used_);
    authz_.bulkPreload(ctx_, q_.table, used_);
    authz_.seedChunk(q_.table, chunk_);
    authz_.prefetchScopes(ctx_, q_.table, *chunk_);
    used_ = 0;
    for (const RecordMap& r : *chunk_) {
      if (!authz_.canRead(q_.table, q_.module, r)) continue;
      if (kiln::Error err = visit_(r)) return err;
    }
    return {};
  }

 private:
  const kiln::Context& ctx_;
  RequestReadAuthorizer& authz_;
  const ReadableQuery& q_;
  Visit visit_;
  // One buffer of chunk records for the whole stream.
  std::shared_ptr<std::vector<RecordMap>> chunk_ = std::make_shared<std::vector<RecordMap>>(kReadableChunk);
  size_t used_ = 0;
};

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The fields a page of the query can be worked out from, when reading them alone gives the
// same page: the read rule's fields and those `archived` reads. None when the query needs whole
// records (the caller's test and the search read any field) or the rule reads more.
std::optional<std::vector<std::string>> pageFields(const MirrorReader& mirror, const ReadableQuery& q) {
  if (q.keep || q.ids || !q.search.empty()) return std::nullopt;
  auto fields = RequestReadAuthorizer::readRuleFields(q.table);
  if (!fields) return std::nullopt;
  auto names = mirror.FieldNames(q.table);
  if (!names.ok()) return std::nullopt;
  for (const std::string& name : *names) {
    if (endsWith(name, "_status") && std::find(fields->begin(), fields->end(), name) == fields->end()) {
      fields->push_back(name);
    }
  }
  return fields;
}

}  // namespace

kiln::Error streamReadable(const kiln::Context& ctx, const MirrorReader& mirror, RequestReadAuthorizer& authz,
                           const ReadableQuery& q, const std::function<kiln::Error(const RecordMap&)>& visit) {
  Chunks chunks(ctx, authz, q, visit);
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
    std::swap(chunks.next(), r);
    return chunks.add();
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
  return chunks.check();
}

kiln::Result<ReadablePage> readablePage(const kiln::Context& ctx, const MirrorReader& mirror,
                                        RequestReadAuthorizer& authz, const ReadableQuery& q, int64_t page,
                                        int64_t perPage) {
  ReadablePage out;
  // Compared by division, so a page however large never overflows.
  auto onPage = [&] { return out.total / perPage == page - 1; };
  const std::optional<std::vector<std::string>> fields = pageFields(mirror, q);
  if (!fields) {
    kiln::Error err = streamReadable(ctx, mirror, authz, q, [&](const RecordMap& r) -> kiln::Error {
      if (onPage()) out.records.push_back(r);
      ++out.total;
      return {};
    });
    if (err) return err;
    return out;
  }
  // Only the fields the checks read are scanned, into records of those fields alone; the page's
  // records are read whole by id at the end, through the same mirror, so from the same snapshot
  // when the mirror is one request's.
  std::vector<std::string> pageIDs;
  Chunks chunks(ctx, authz, q, [&](const RecordMap& r) -> kiln::Error {
    if (onPage()) pageIDs.push_back(printed(r, "id"));
    ++out.total;
    return {};
  });
  kiln::Error err = mirror.ScanFields(ctx, q.table, q.filter, q.params, "+id", *fields,
                                      [&](const std::vector<const Value*>& values) -> kiln::Error {
                                        RecordMap& r = chunks.next();
                                        for (size_t i = 0; i < values.size(); ++i) {
                                          const std::string& name = (*fields)[i];
                                          // A field the export lacks is missing here too.
                                          if (values[i] == nullptr) {
                                            if (auto it = r.find(name); it != r.end()) r.erase(it);
                                          } else if (auto it = r.find(name); it != r.end()) {
                                            it->second = *values[i];
                                          } else {
                                            r.emplace(name, *values[i]);
                                          }
                                        }
                                        if (archived(r)) return {};
                                        return chunks.add();
                                      });
  if (!err) err = chunks.check();
  if (err) return err;
  auto records = pageRecordsByID(mirror, q.table, pageIDs);
  if (!records.ok()) return records.error();
  out.records = std::move(*records);
  return out;
}

kiln::Result<std::vector<RecordMap>> pageRecordsByID(const MirrorReader& mirror, std::string_view table,
                                                     const std::vector<std::string>& ids) {
  std::vector<RecordMap> out;
  if (ids.empty()) return out;
  auto found = mirror.GetMany(table, ids);
  if (!found.ok()) return found.error();
  out.reserve(ids.size());
  for (const std::string& id : ids) {
    auto it = found->find(id);
    if (it == found->end()) {
      return kiln::Error::New("record " + id + " of " + std::string(table) + " changed while its page was read");
    }
    out.push_back(std::move(it->second));
  }
  return out;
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
