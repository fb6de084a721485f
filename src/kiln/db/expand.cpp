/*
 * Turns a comma list of dotted paths into batched reads and attaches the related records to the
 * records they start from. The text becomes a tree of names, then a tree of steps bound to
 * collections and fields, and only then does expandLevel fetch records, so a bad path fails before
 * that. Each step fills in its related records completely, deeper levels included, before copying
 * them into their parents, since a copy would not see later additions.
 */
#include "kiln/db/expand.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "kiln/core/parse.h"
#include "kiln/db/collections.h"
#include "kiln/db/db_internal.h"
#include "kiln/db/records.h"

namespace kiln::db {

namespace {

constexpr std::string_view kVia = "_via_";

// The expand text as a tree: paths that begin alike share their nodes.
struct PathNode {
  std::string key;
  std::vector<PathNode> children;
};

Error invalid(std::string text) { return Error::New(std::move(text), ErrorKind::kInvalid); }

// "a,a.b" yields one root "a" with the child "b". Blank items between commas are skipped, so
// "a,,b" is accepted, but "a..b" and "a." are errors.
Result<std::vector<PathNode>> parsePaths(std::string_view text) {
  std::vector<PathNode> roots;
  size_t from = 0;
  // A missing comma is taken as the end of the text, which moves `from` one past the size and ends
  // the loop.
  while (from <= text.size()) {
    const size_t comma = std::min(text.find(',', from), text.size());
    const std::string_view path = TrimSpace(text.substr(from, comma - from));
    from = comma + 1;
    if (path.empty()) continue;
    std::vector<PathNode>* level = &roots;
    size_t depth = 0;
    size_t at = 0;
    // With <= a trailing dot gives one more, empty segment, which is refused below instead of
    // being dropped.
    while (at <= path.size()) {
      const size_t dot = std::min(path.find('.', at), path.size());
      const std::string_view seg = TrimSpace(path.substr(at, dot - at));
      at = dot + 1;
      if (seg.empty()) return invalid(fmt::format("expand \"{}\": empty segment", path));
      // Counted before the node is added: with a limit of 6, the seventh segment fails.
      if (++depth > kMaxExpandDepth) {
        return invalid(fmt::format("expand \"{}\": more than {} segments", path, kMaxExpandDepth));
      }
      auto it = std::find_if(level->begin(), level->end(), [&](const PathNode& n) { return n.key == seg; });
      if (it == level->end()) {
        level->push_back(PathNode{std::string(seg), {}});
        it = std::prev(level->end());
      }
      // The pointer stays good because the list holding this node does not grow again until the
      // next path restarts at the roots.
      level = &it->children;
    }
  }
  return roots;
}

// One resolved segment: how records of the collection reached so far lead to related ones.
struct Step {
  std::string key;
  // The collection whose records this step yields, in both directions.
  CollectionPtr target;
  // The relation field: of the records reached so far (forward), or of the target (back).
  std::string field;
  bool back = false;
  // Whether the expansion is a list; back steps set it to true.
  bool multiple = false;
  std::vector<Step> children;
};

// A field of `from` is tried first, so a field whose own name contains "_via_" wins over a
// back-relation of the same spelling. Once a field matches, the back-relation reading is not
// tried, even if the field turns out to be unusable.
Result<Step> resolveSegment(const Db& db, const Collection& from, const std::string& seg) {
  if (const Field* f = from.FieldByName(seg); f != nullptr) {
    // A hidden relation gives the same message as a field that is no relation.
    if (f->type != FieldType::kRelation || f->hidden) {
      return invalid(fmt::format("expand: \"{}\" is not a relation of \"{}\"", seg, from.name));
    }
    auto target = FindCollectionById(db, f->collectionId);
    if (!target.ok()) return Wrap(fmt::format("expand \"{}\"", seg), target.error());
    return Step{seg, *target, f->name, false, f->IsMultiple(), {}};
  }
  // Collection names may hold "_via_" themselves, so every split is tried.
  for (size_t at = seg.find(kVia); at != std::string::npos; at = seg.find(kVia, at + 1)) {
    const std::string_view name = std::string_view(seg).substr(0, at);
    auto other = FindCollectionByNameOrId(db, name);
    // The lookup takes ids too; comparing the name rejects a collection that was found by its id.
    if (!other.ok() || (*other)->name != name) continue;
    const Field* f = (*other)->FieldByName(std::string_view(seg).substr(at + kVia.size()));
    // A split that does not fit is no error yet. "a_via_b_via_c" is tried as collection "a" with
    // field "b_via_c", then as "a_via_b" with "c".
    if (f == nullptr || f->type != FieldType::kRelation || f->hidden || f->collectionId != from.id) continue;
    return Step{seg, *other, f->name, true, true, {}};
  }
  return invalid(fmt::format("expand: unknown relation \"{}\" of \"{}\"", seg, from.name));
}

// Children are resolved against the collection their parent step leads to. The recursion is
// bounded by the depth limit of parsePaths.
Result<std::vector<Step>> resolvePaths(const Db& db, const Collection& from, const std::vector<PathNode>& nodes) {
  std::vector<Step> out;
  out.reserve(nodes.size());
  for (const PathNode& n : nodes) {
    auto step = resolveSegment(db, from, n.key);
    if (!step.ok()) return step.error();
    auto children = resolvePaths(db, *step->target, n.children);
    if (!children.ok()) return children.error();
    step->children = std::move(*children);
    out.push_back(std::move(*step));
  }
  return out;
}

// The records of `step.target` whose back-relation field names one of the ids.
Result<std::vector<Record>> findReferring(const Db& db, const Step& step, const std::vector<std::string>& ids) {
  const std::string table = QuoteIdentUnchecked(step.target->name);
  const std::string column = table + "." + QuoteIdentUnchecked(step.field);
  const Field* f = step.target->FieldByName(step.field);
  RecordSelect sel;
  if (f != nullptr && f->IsMultiple()) {
    // A multiple relation stores a JSON array, which json_each unfolds. Text that is not valid
    // JSON, such as a bare id, is wrapped as a one-element array so that json_each does not fail
    // on it. EXISTS returns a record once even when it names several of the ids.
    sel.where = fmt::format(
        "EXISTS (SELECT 1 FROM json_each(CASE WHEN json_valid({0}) THEN {0} ELSE json_array({0}) END) AS _r "
        "WHERE _r.value IN (SELECT value FROM json_each({{:ids}})))",
        column);
  } else {
    sel.where = column + " IN (SELECT value FROM json_each({:ids}))";
  }
  // Gives back-relation lists a fixed order, which expandLevel keeps.
  sel.orderBy = table + ".\"id\"";
  sel.params["ids"] = SqlValue(detail::jsonArrayOf(ids));
  return FindRecords(db, step.target, sel);
}

// For each step: collect the ids, read once, expand the related records, then hand out copies.
// Errors return at once and may leave earlier steps attached; ExpandRecords clears those.
Error expandLevel(const Db& db, const std::vector<Record*>& parents, const std::vector<Step>& steps) {
  for (const Step& step : steps) {
    std::vector<std::string> ids;
    // Requests a shared record once. The back branch uses it again as the set of parent ids.
    std::set<std::string, std::less<>> seen;
    for (const Record* p : parents) {
      // A back step searches by the parents' own ids, a forward step by the ids in their relation
      // field.
      for (std::string& id : step.back ? std::vector<std::string>{p->Id()} : detail::listValue(p->Get(step.field))) {
        if (!id.empty() && seen.insert(id).second) ids.push_back(std::move(id));
      }
    }
    if (ids.empty()) continue;

    auto found = step.back ? findReferring(db, step, ids) : FindRecordsByIds(db, step.target, ids);
    if (!found.ok()) return Wrap(fmt::format("expand \"{}\"", step.key), found.error());
    std::vector<Record>& related = *found;
    if (related.empty()) continue;
    // This must come before the copying below, or the copies would lack the deeper expansions.
    if (!step.children.empty()) {
      std::vector<Record*> next;
      next.reserve(related.size());
      for (Record& r : related) next.push_back(&r);
      if (Error err = expandLevel(db, next, step.children)) return err;
    }

    if (step.back) {
      // Each referring record goes to every parent it names, in the order they were read.
      std::map<std::string, std::vector<const Record*>, std::less<>> byParent;
      for (const Record& r : related) {
        for (const std::string& id : detail::listValue(r.Get(step.field))) {
          // A multiple relation may also name records that are not among these parents.
          if (seen.count(id) == 0) continue;
          std::vector<const Record*>& to = byParent[id];
          // All ids of one record are handled in a row, so checking the last entry is enough: for
          // ids p1, p2, p1 the record is listed once under p1.
          if (to.empty() || to.back() != &r) to.push_back(&r);
        }
      }
      for (Record* p : parents) {
        auto it = byParent.find(p->Id());
        if (it == byParent.end()) continue;
        Expansion e{step.key, true, {}};
        e.records.reserve(it->second.size());
        // Copied, not moved, because one record may belong to several parents.
        for (const Record* r : it->second) e.records.push_back(*r);
        p->Expansions().push_back(std::move(e));
      }
      continue;
    }
    std::map<std::string, const Record*, std::less<>> byId;
    for (const Record& r : related) byId.emplace(r.Id(), &r);
    for (Record* p : parents) {
      Expansion e{step.key, step.multiple, {}};
      // Walking the parent's own ids restores their order, whatever order the read returned.
      for (const std::string& id : detail::listValue(p->Get(step.field))) {
        auto it = byId.find(id);
        if (it == byId.end()) continue;
        e.records.push_back(*it->second);
        if (!step.multiple) break;
      }
      if (!e.records.empty()) p->Expansions().push_back(std::move(e));
    }
  }
  return {};
}

}  // namespace

Error ExpandRecords(const Db& db, std::vector<Record>& records, std::string_view expand) {
  // Old expansions go even when `expand` is blank or turns out to be invalid.
  for (Record& r : records) r.Expansions().clear();
  if (records.empty() || TrimSpace(expand).empty()) return {};
  auto paths = parsePaths(expand);
  if (!paths.ok()) return paths.error();
  // Paths are resolved once, against the first record's collection, so all records must share it.
  auto steps = resolvePaths(db, *records.front().Collection(), *paths);
  if (!steps.ok()) return steps.error();
  std::vector<Record*> parents;
  parents.reserve(records.size());
  for (Record& r : records) parents.push_back(&r);
  Error err = expandLevel(db, parents, *steps);
  if (err) {
    for (Record& r : records) r.Expansions().clear();
  }
  return err;
}

// The record is moved into a list of one and moved back on success and failure alike, so the
// caller keeps it after an error.
Error ExpandRecord(const Db& db, Record& record, std::string_view expand) {
  std::vector<Record> one;
  one.push_back(std::move(record));
  Error err = ExpandRecords(db, one, expand);
  record = std::move(one.front());
  return err;
}

}  // namespace kiln::db
