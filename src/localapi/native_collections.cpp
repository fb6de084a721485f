/*
 * Lets an app list, create, read, change and delete its own local collections, and only list or
 * read the mirrored ones. The root handler takes list and create, the definition handler takes
 * calls on one named collection; both turn away non-GET calls of a shared consumer first, then
 * resolve the caller's prefix, then act by method. mirrored() asks the store whether a table is
 * synced, and that answer picks which rules apply. Create and update follow one path: decode the
 * body over a definition, clear its rules, check its relations, then save.
 */
#include <fmt/format.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <vector>

#include "kiln/db/collections.h"
#include "kiln/db/db.h"
#include "localapi/native.h"
#include "store/store.h"

namespace slot::localapi {

namespace {

namespace db = kiln::db;

constexpr std::string_view kLoadFailed = "Failed to load collections.";
constexpr std::string_view kNameOutsidePrefix = "Local collection name must use the configured prefix.";
constexpr std::string_view kOnlyBase = "Only base collections can be created locally.";
constexpr std::string_view kAlreadyExists = "Collection already exists.";
constexpr std::string_view kInvalidDefinition = "Invalid collection definition.";
constexpr std::string_view kCreateFailed = "Failed to create collection.";
constexpr std::string_view kRetired = "The QEVA collection is retired.";
constexpr std::string_view kMirroredSchema = "QEVA collection schema is managed by QEVA.";
constexpr std::string_view kInvalidUpdate = "Invalid local collection update.";
constexpr std::string_view kUpdateFailed = "Failed to update collection.";
constexpr std::string_view kMirroredDelete = "QEVA collection cannot be deleted locally.";
constexpr std::string_view kDeleteFailed = "Failed to delete local collection.";

// The members of a create body read before the whole body is applied.
struct CreationHead {
  std::string name;
  std::string type;
};

// A JSON object whose `name` and `type`, when present, are texts.
std::optional<CreationHead> decodeHead(std::string_view body) {
  boost::system::error_code ec;
  const boost::json::value v = boost::json::parse(body, ec);
  if (ec || !v.is_object()) return std::nullopt;
  CreationHead head;
  // A missing or null member leaves its text empty: {"name":"x"} gives type "", which create
  // accepts as base, while {"type":5} fails the whole decode.
  for (auto [key, out] : {std::pair{"name", &head.name}, std::pair{"type", &head.type}}) {
    const boost::json::value* member = v.get_object().if_contains(key);
    if (member == nullptr || member->is_null()) continue;
    if (!member->is_string()) return std::nullopt;
    *out = std::string(member->get_string());
  }
  return head;
}

}  // namespace

NativeAPI::Mirrored NativeAPI::mirrored(std::string_view name) const {
  // The pair reads {mirrored, active}: an active row gives {true, true} and a row with another
  // status {true, false}, which callers treat as retired.
  auto sc = d_.store->SyncCollection(name);
  if (sc.ok()) return {true, sc->Status == store::kCollectionActive};
  // Only a missing row makes a table the app's own: a row that cannot be read still marks the
  // table as mirrored, and not active.
  if (sc.error().Is(db::ErrNoRows())) return {false, false};
  return {true, false};
}

kiln::Error NativeAPI::nativeCollectionsRoot(kiln::http::RequestEvent& e, const localauth::Claims& claims) const {
  const std::string_view method = e.Request().Method();
  // Tested before the method is sorted out, so a shared consumer gets 403 for any method but GET,
  // even one that would otherwise get 405.
  if (method != "GET" && d_.storage->sharedConsumer(claims)) return klError(e, 403, kNativeSharedSchema);
  auto prefix = d_.storage->localPrefixFor(claims);
  if (!prefix.ok()) return klError(e, 403, kNativeNoNamespace);
  if (method == "GET") return list(e, *prefix, claims);
  if (method == "POST") return create(e, *prefix, claims);
  return klError(e, 405, kNativeMethodNotAllowed);
}

kiln::Error NativeAPI::list(kiln::http::RequestEvent& e, std::string_view prefix,
                            const localauth::Claims& claims) const {
  auto all = db::FindAllCollections(d_.store->App());
  if (!all.ok()) return klError(e, 500, kLoadFailed);
  std::vector<db::CollectionPtr> kept;
  for (const auto& c : *all) {
    const Mirrored m = mirrored(c->name);
    // An active mirrored table is listed whatever its name; the prefix and the shared definition
    // check apply only to local tables.
    const bool visible =
        m.mirrored ? m.active
                   : inLocalNamespace(c->name, prefix) && d_.storage->sharedDefinitionAllowed(c->name, claims);
    if (visible) kept.push_back(c);
  }
  std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a->name < b->name; });
  boost::json::array items;
  items.reserve(kept.size());
  for (const auto& c : kept) items.push_back(c->ToJSON());
  // Counted before items is moved away. The same number stands as page size and total: 12
  // collections give page 1 of 1 with 12 per page.
  const auto n = static_cast<std::int64_t>(items.size());
  return e.JSON(200, nativeListBody(1, n, n, 1, std::move(items)));
}

kiln::Error NativeAPI::create(kiln::http::RequestEvent& e, std::string_view prefix,
                              const localauth::Claims& claims) const {
  kiln::Error replied;
  auto body = readNativeBody(e, replied);
  if (!body) return replied;
  // A body that is not a JSON object gets the same reply as a name outside the prefix; nothing of
  // it has been applied yet.
  auto head = decodeHead(*body);
  if (!head || !inLocalNamespace(head->name, prefix)) return klError(e, 400, kNameOutsidePrefix);
  if (!head->type.empty() && head->type != db::kCollectionTypeBase) return klError(e, 400, kOnlyBase);
  // A namespace's tables are created by a controlled migration only: an app whose own prefix
  // begins a namespace's prefix must not pre-create a shared table's schema.
  if (d_.storage->sharedPolicy(head->name, true, claims).shared) return klError(e, 403, kNativeSharedSchema);
  // Success means the name is taken. Of the errors only a missing row lets the create go on; a
  // failed lookup is no proof that the name is free.
  auto existing = db::FindCollectionByNameOrId(d_.store->App(), head->name);
  if (existing.ok()) return klError(e, 400, kAlreadyExists);
  if (!existing.error().Is(db::ErrNoRows())) return klError(e, 500, kLoadFailed);

  db::Collection c = db::Collection::NewBase(head->name);
  const std::string freshID = c.id;
  if (kiln::Error err = db::DecodeCollectionJSONOver(c, *body)) {
    return klError(e, 400, kInvalidDefinition, NativeDetail::kSchema, err.Text());
  }
  // The body may have set any of these, so they are forced after the decode: the fresh id, and the
  // name that passed the prefix, policy and duplicate checks.
  c.id = freshID;
  c.name = head->name;
  c.type = std::string(db::kCollectionTypeBase);
  c.UnsetRules();
  c.system = false;
  if (kiln::Error err = validateLocalRelations(c, claims)) return klError(e, 400, err.Text());
  if (kiln::Error err = db::SaveCollection(d_.store->App(), c)) {
    return klError(e, 400, kCreateFailed, NativeDetail::kSchema, err.Text());
  }
  return e.JSON(200, c.ToJSON());
}

kiln::Error NativeAPI::nativeCollectionDefinition(kiln::http::RequestEvent& e, std::string_view nameOrId,
                                                  const localauth::Claims& claims) const {
  const std::string_view method = e.Request().Method();
  if (method != "GET" && d_.storage->sharedConsumer(claims)) return klError(e, 403, kNativeSharedSchema);
  auto prefix = d_.storage->localPrefixFor(claims);
  if (!prefix.ok()) return klError(e, 403, kNativeNoNamespace);
  auto found = db::FindCollectionByNameOrId(d_.store->App(), nameOrId);
  if (!found.ok()) {
    if (found.error().Is(db::ErrNoRows())) return klError(e, 404, kNativeCollectionNotFound);
    return klError(e, 500, kLoadFailed);
  }
  // Names are found ignoring case: every check below uses the stored name, never the path's.
  const db::Collection& c = **found;
  const Mirrored m = mirrored(c.name);
  // Another app's table answers just like one that does not exist, so the reply does not tell the
  // two apart.
  if (!m.mirrored && !(inLocalNamespace(c.name, *prefix) && d_.storage->sharedDefinitionAllowed(c.name, claims))) {
    return klError(e, 404, kNativeCollectionNotFound);
  }
  if (method == "GET") {
    // A retired table still resolves, and reading it gives 410; PATCH and DELETE meet the 403
    // replies below, whether it is active or not.
    if (m.mirrored && !m.active) return klError(e, 410, kRetired);
    return e.JSON(200, c.ToJSON());
  }
  if (method == "PATCH") {
    if (m.mirrored) return klError(e, 403, kMirroredSchema);
    return update(e, c, *prefix, claims);
  }
  if (method == "DELETE") {
    if (m.mirrored) return klError(e, 403, kMirroredDelete);
    if (kiln::Error err = db::DeleteCollection(d_.store->App(), c)) {
      return klError(e, 400, kDeleteFailed, NativeDetail::kSchema, err.Text());
    }
    return e.NoContent(204);
  }
  return klError(e, 405, kNativeMethodNotAllowed);
}

kiln::Error NativeAPI::update(kiln::http::RequestEvent& e, const db::Collection& stored, std::string_view prefix,
                              const localauth::Claims& claims) const {
  kiln::Error replied;
  auto body = readNativeBody(e, replied);
  if (!body) return replied;
  // Starting from a copy, members the body leaves out keep their stored values, and stored stays
  // unchanged for the comparisons below.
  db::Collection next = stored;
  if (kiln::Error err = db::DecodeCollectionJSONOver(next, *body)) return klError(e, 400, kInvalidUpdate);
  // Unlike create, which overwrites these members, a body that changes the id or type is refused.
  // A rename passes if the new name stays in the prefix.
  if (next.id != stored.id || next.type != db::kCollectionTypeBase || !inLocalNamespace(next.name, prefix)) {
    return klError(e, 400, kInvalidUpdate);
  }
  // Only a rename needs this: it must not move a local table onto a name under a shared policy,
  // while an unchanged name skips the check.
  if (next.name != stored.name && d_.storage->sharedPolicy(next.name, true, claims).shared) {
    return klError(e, 403, kNativeSharedSchema);
  }
  next.UnsetRules();
  if (kiln::Error err = validateLocalRelations(next, claims)) return klError(e, 400, err.Text());
  if (kiln::Error err = db::SaveCollection(d_.store->App(), next)) {
    return klError(e, 400, kUpdateFailed, NativeDetail::kSchema, err.Text());
  }
  return e.JSON(200, next.ToJSON());
}

kiln::Error NativeAPI::validateLocalRelations(const db::Collection& c, const localauth::Claims& claims) const {
  auto prefix = d_.storage->localPrefixFor(claims);
  if (!prefix.ok()) return prefix.error();
  for (const db::Field& f : c.fields) {
    if (f.type != db::FieldType::kRelation) continue;
    auto target = db::FindCollectionById(d_.store->App(), f.collectionId);
    if (!target.ok()) return kiln::Error::New(fmt::format("Relation {} target does not exist", f.name));
    if (inLocalNamespace((*target)->name, *prefix)) continue;
    // One test refuses two cases: another app's table gives {false, false} and a retired one
    // {true, false}. The caller's own tables have passed above.
    if (!mirrored((*target)->name).active) {
      return kiln::Error::New(fmt::format("Relation {} may only reference an active QEVA or local collection", f.name));
    }
  }
  return {};
}

}  // namespace slot::localapi
