#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kiln/db/collections.h"
#include "kiln/db/record_form.h"
#include "kiln/db/records.h"
#include "kiln/http/form.h"
#include "kiln/http/request.h"
#include "kiln/json/reader.h"
#include "localapi/native.h"
#include "localapi/relay.h"
#include "localapi/request_id.h"
#include "upstream/client.h"

namespace slot::localapi {

namespace {

namespace db = kiln::db;

constexpr std::string_view kSessionExpired = "Authentication session expired.";
constexpr std::string_view kMutationFailed = "QEVA mutation failed.";
constexpr std::string_view kDeleteFailed = "Failed to delete record.";
constexpr std::string_view kInvalidBody = "Invalid request body.";
constexpr std::string_view kSaveFailed = "Failed to save record.";
constexpr std::string_view kSharedWriteDenied = "Shared collection write is not granted.";
constexpr std::string_view kScopeDenied = "Record scope is not authorized.";
constexpr std::string_view kScopeReassigned = "Record scope cannot be reassigned.";
constexpr std::string_view kRelationMissing = "Relation {} target does not exist";
constexpr std::string_view kRelationForeign = "Relation {} may not reference another app's local collection";
constexpr std::string_view kRelationRetired = "Relation {} target QEVA collection is retired";
constexpr std::string_view kRelationUnauthorized = "Relation {} target is not authorized";

// The `data` member of an upstream reply, exactly as its bytes stand in the body: the body must be
// one JSON object, and the member must be present with a value. Nothing when it is not so.
std::optional<std::string_view> rawDataMember(std::string_view body) {
  kiln::json::Reader r(body, kiln::json::Mode::kLenient, kiln::json::KeyMatch::kExact);
  if (r.BeginObject()) return std::nullopt;
  std::optional<std::string_view> data;
  for (;;) {
    bool more = false;
    std::string_view key;
    if (r.NextMember(more, key)) return std::nullopt;
    if (!more) break;
    // The first `data` counts; a repeated one is skipped like any other member.
    if (key == "data" && !data) {
      std::string_view raw;
      if (r.CaptureValue(raw)) return std::nullopt;
      data = raw;
    } else if (r.SkipValue()) {
      return std::nullopt;
    }
  }
  if (r.ExpectEnd()) return std::nullopt;
  if (data && data->empty()) return std::nullopt;
  return data;
}

}  // namespace

kiln::Error NativeAPI::proxyNativeMutation(kiln::http::RequestEvent& e, const db::Collection& c, std::string_view id,
                                           const localauth::Claims& claims) const {
  // An id that is not one of this collection's ids could name another upstream path once the
  // client or a proxy normalises it ("..", "."); it never leaves the process.
  if (!id.empty() && !db::HasRecordIdForm(c, id)) return klError(e, 404, kNativeNotFound);
  if (d_.sessions == nullptr || d_.client == nullptr) return klError(e, 501, kNativeNotImplemented);
  // The session is checked before a byte of the body is read, so a caller without one cannot make
  // the slot take in a large body.
  auto session = d_.sessions->Session(claims.JWTID);
  if (!session.ok() || session->UserID != claims.Subject) return klError(e, 401, kSessionExpired);

  kiln::Error replied;
  std::optional<std::string> body = readNativeBody(e, replied);
  if (!body) return replied;

  const kiln::http::Request& req = e.Request();
  upstream::MutationRequest m;
  m.RawQuery = std::string(req.RawQuery());
  m.Token = std::move(session->UpstreamToken);
  m.Source = claims.Audience;
  m.ContentType = std::string(req.Header("Content-Type"));
  m.IdempotencyKey = std::string(req.Header("Idempotency-Key"));
  m.RequestID = requestIDFor(e);
  m.Body = std::move(*body);
  // On the request's context: a caller that leaves cancels the call, and nothing is relayed or
  // triggered; the next sync pass brings whatever the upstream did.
  auto res = d_.client->MutateCollection(e.Ctx(), req.Method(), c.name, id, m);
  if (!res.ok()) return klError(e, 502, kMutationFailed, NativeDetail::kUpstream, res.error().Text());

  relayHeaders(e, *res, {"X-Request-ID", "X-QEVA-Request-ID", "X-QEVA-Sync-State", "X-QEVA-Sync-Version",
                         "Retry-After", "Location"});
  const int status = res->Status;
  if (status >= 200 && status <= 299) {
    if (d_.replica != nullptr) d_.replica->Trigger();
    if (auto data = rawDataMember(res->Body)) return relayJSON(e, status, std::string(*data));
  }
  return relayJSON(e, status, std::move(res->Body));
}

kiln::Error NativeAPI::deleteLocalRecord(kiln::http::RequestEvent& e, const db::CollectionPtr& c, std::string_view id,
                                         const localauth::Claims& claims) const {
  const db::Db& app = d_.store->App();
  auto rec = db::FindRecordById(app, c, id);
  if (!rec.ok()) return klError(e, 404, kNativeNotFound);
  if (!d_.storage->sharedRecordAllowed(c->name, rec->PublicExport(), true, claims)) {
    return klError(e, 404, kNativeNotFound);
  }
  if (kiln::Error err = db::DeleteRecord(app, *rec)) {
    return klError(e, 400, kDeleteFailed, NativeDetail::kRecord, err.Text());
  }
  return e.NoContent(204);
}

kiln::Result<NativeAPI::SubmittedData> NativeAPI::nativeRecordData(kiln::http::RequestEvent& e,
                                                                  const db::Record& record) const {
  auto body = e.BindBody();
  if (!body.ok()) return body.error();
  SubmittedData out;
  if (body->is_object()) {
    out.data = db::ResolveModifiers(record, body->get_object());
  } else if (!body->is_null()) {
    return kiln::Error::New("the body is not an object", kiln::ErrorKind::kInvalid);
  }
  if (kiln::http::MediaType(e.Request().Header("Content-Type")) != "multipart/form-data") return out;
  for (const db::Field& f : record.Collection()->fields) {
    if (f.type != db::FieldType::kFile) continue;
    for (const std::string& key : {f.name, "+" + f.name, f.name + "+"}) {
      auto uploads = e.FindUploadedFiles(key);
      if (!uploads.ok()) return uploads.error();
      if (uploads->empty()) continue;
      boost::json::array names;
      for (kiln::http::UploadedFile& u : *uploads) {
        db::NewFile file{db::UploadName(u.filename), std::move(u.filename), u.data, std::move(u.body)};
        names.emplace_back(file.name);
        out.files.push_back(std::move(file));
      }
      out.data[key] = std::move(names);
    }
  }
  out.data = db::ResolveModifiers(record, out.data);
  return out;
}

kiln::Error NativeAPI::validateSubmittedRelations(const db::Db& db, const db::Collection& c,
                                                  const boost::json::object& data, const localauth::Claims& claims,
                                                  RequestReadAuthorizer* authz) const {
  std::vector<std::string_view> names;
  for (const auto& m : data) {
    const db::Field* f = c.FieldByName(m.key());
    if (f != nullptr && f->type == db::FieldType::kRelation) names.push_back(m.key());
  }
  // Without relation members there is nothing to judge, and the manifest is not read.
  if (names.empty()) return {};
  auto prefix = d_.storage->localPrefixFor(claims);
  if (!prefix.ok()) return prefix.error();
  // A fixed order, so that of two bad members the same one is always reported.
  std::sort(names.begin(), names.end());
  std::optional<bool> consumer;
  for (std::string_view name : names) {
    const db::Field* f = c.FieldByName(name);
    auto refuse = [name](std::string_view text) {
      return kiln::Error::New(fmt::format(fmt::runtime(std::string(text)), name), kiln::ErrorKind::kInvalid);
    };
    auto target = db::FindCollectionById(db, f->collectionId);
    if (!target.ok()) return refuse(kRelationMissing);
    const Mirrored m = mirrored((*target)->name);
    if (!m.mirrored && !inLocalNamespace((*target)->name, *prefix)) return refuse(kRelationForeign);
    const std::vector<std::string> ids = nativeRelationValues(db::Value::FromJSON(data.at(name)));
    if (m.mirrored && !m.active && !ids.empty()) return refuse(kRelationRetired);
    if (!consumer) consumer = d_.storage->sharedConsumer(claims);
    if (!*consumer || ids.empty()) continue;
    auto found = db::FindRecordsByIds(db, *target, ids);
    if (!found.ok()) return refuse(kRelationUnauthorized);
    std::set<std::string> admitted;
    for (const db::Record& r : *found) {
      if (expandAllowed(r, claims, authz)) admitted.insert(r.Id());
    }
    for (const std::string& id : ids) {
      if (admitted.count(id) == 0) return refuse(kRelationUnauthorized);
    }
  }
  return {};
}

kiln::Error NativeAPI::saveLocalRecord(kiln::http::RequestEvent& e, const db::CollectionPtr& c, std::string_view id,
                                       const localauth::Claims& claims) const {
  // The record is the app's own, in a collection that is not synced, which no cache of committed
  // data reads; so its save leaves those caches current. (A delete still counts: it may cascade
  // into other collections.)
  const db::Db app = d_.store->App().WithoutCommitCount();
  std::optional<RequestReadAuthorizer> requestAuthz = requestAuthorizer(claims);
  RequestReadAuthorizer* authz = requestAuthz ? &*requestAuthz : nullptr;
  db::Record record(c);
  if (!id.empty()) {
    auto found = db::FindRecordById(app, c, id);
    if (!found.ok() || !d_.storage->sharedRecordAllowed(c->name, found->PublicExport(), true, claims, authz)) {
      return klError(e, 404, kNativeNotFound);
    }
    record = std::move(*found);
  }

  auto submitted = nativeRecordData(e, record);
  if (!submitted.ok()) {
    if (submitted.error().Is(kiln::http::ErrBodyTooLarge())) return klError(e, 413, kNativeTooLarge);
    return klError(e, 400, kInvalidBody, NativeDetail::kRecord, submitted.error().Text());
  }
  // A create gets a fresh id and an update keeps its own, whatever the body says.
  submitted->data.erase("id");

  const SharedAccess shared = d_.storage->sharedPolicy(c->name, true, claims);
  if (shared.shared && !shared.granted()) return klError(e, 403, kSharedWriteDenied);

  db::RecordUpsert form(record);
  if (kiln::Error err = form.Load(submitted->data, std::move(submitted->files))) {
    return klError(e, 400, kSaveFailed, NativeDetail::kRecord, err.Text());
  }

  // The scope and relation checks judge the record as it will be saved, against the stored one as
  // it is inside the same write transaction, so neither the form's normalising nor a concurrent
  // write can slip a record out of the caller's scope between check and save.
  enum class Refusal { kNone, kNotFound, kScope, kReassigned, kRelation };
  Refusal refusal = Refusal::kNone;
  std::string relationText;
  static const kiln::Error& refused = kiln::Error::Immortal("refused by the native write checks");
  kiln::Error err = form.Submit(app, e.Ctx(), [&](const db::Db& tx, const db::Record& next) -> kiln::Error {
    if (shared.shared) {
      if (!d_.storage->sharedRecordAllowed(c->name, next.PublicExport(), true, claims, authz)) {
        refusal = Refusal::kScope;
        return refused;
      }
      if (!id.empty()) {
        auto stored = db::FindRecordById(tx, c, id);
        if (!stored.ok() || !d_.storage->sharedRecordAllowed(c->name, stored->PublicExport(), true, claims, authz)) {
          refusal = Refusal::kNotFound;
          return refused;
        }
        for (const std::string& field : {shared.policy->HotelField, shared.policy->UserField}) {
          if (!field.empty() && next.GetString(field) != stored->GetString(field)) {
            refusal = Refusal::kReassigned;
            return refused;
          }
        }
      }
    }
    if (kiln::Error bad = validateSubmittedRelations(tx, *c, submitted->data, claims, authz)) {
      refusal = Refusal::kRelation;
      relationText = bad.Text();
      return refused;
    }
    return {};
  });
  switch (refusal) {
    case Refusal::kNotFound:
      return klError(e, 404, kNativeNotFound);
    case Refusal::kScope:
      return klError(e, 403, kScopeDenied);
    case Refusal::kReassigned:
      return klError(e, 403, kScopeReassigned);
    case Refusal::kRelation:
      return klError(e, 400, relationText);
    case Refusal::kNone:
      break;
  }
  if (err) return klError(e, 400, kSaveFailed, NativeDetail::kRecord, err.Text());
  return e.JSON(200, db::ToJSON(form.Saved().PublicExport()));
}

}  // namespace slot::localapi
