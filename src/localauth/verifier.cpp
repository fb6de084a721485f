/*
 * Decides whether a signed access token may act for its user. VerifyCaller takes the claims from
 * signedClaims, then checks lifetime, manifest, table versions and login right, stopping at the
 * first failure. signedClaims answers from remembered tokens or gets a key through keyFor, which
 * tries the key map, the stored key set and finally a fetch. mu_ guards the keys and tokens,
 * fetchMu_ the fetch state; a fetch takes mu_ while holding fetchMu_, so code holding mu_ must not
 * wait for fetchMu_.
 */
#include "localauth/verifier.h"
#include "kiln/core/ascii.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "kiln/core/base64.h"
#include "kiln/core/crypto.h"
#include "kiln/core/nil.h"
#include "kiln/db/query.h"
#include "kiln/json/parse.h"
#include "kiln/json/record.h"
#include "kiln/json/write.h"
#include "localauth/errors.h"
#include "store/store.h"
#include "upstream/records.h"

namespace slot::localauth {

namespace json = boost::json;
using kiln::Error;
using kiln::Result;

namespace {

Error refusal(std::string_view text) { return Error::New(std::string(text)); }

// The members of the token header that the check reads. Member names match without regard to
// letter case; the algorithm only gates the check and never selects how it is done.
struct Header {
  std::string alg;
  std::string kid;
  static constexpr auto JsonFields() {
    namespace j = kiln::json;
    return j::Fields(j::Field("alg", &Header::alg), j::Field("kid", &Header::kid));
  }
};

// Null when the field is missing. The pointer leads into r, so it is good only while r lives and
// the field stays.
const kiln::db::Value* fieldOf(const kiln::db::RecordMap& r, std::string_view name) {
  auto it = r.find(name);
  return it == r.end() ? nullptr : &it->second;
}

std::string printedOf(const kiln::db::Value* v) {
  return v == nullptr ? std::string(kiln::kNilText) : kiln::db::PrintedForm(*v);
}

// A field compared as text: its printed form, with a missing field or null as "".
std::string valueString(const kiln::db::RecordMap& r, std::string_view name) {
  std::string s = printedOf(fieldOf(r, name));
  if (s == kiln::kNilText) s.clear();
  return s;
}

// Empty parts are kept: "a..b" gives three parts and "" gives one, so a count of three means
// exactly two dots. The parts are views into the token's own bytes.
std::vector<std::string_view> splitDots(std::string_view token) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    const size_t dot = token.find('.', start);
    if (dot == std::string_view::npos) {
      out.push_back(token.substr(start));
      return out;
    }
    out.push_back(token.substr(start, dot - start));
    start = dot + 1;
  }
}

}  // namespace

bool loginTruth(const kiln::db::Value* v) {
  using Kind = kiln::db::Value::Kind;
  if (v == nullptr) return false;
  switch (v->kind()) {
    case Kind::kBool:
      return *v->As<bool>();
    case Kind::kInt:
      return *v->As<int64_t>() != 0;
    case Kind::kDouble:
      return *v->As<double>() != 0;
    case Kind::kJson: {
      const json::value& j = *v->As<json::value>();
      if (j.is_int64()) return j.get_int64() != 0;
      if (j.is_uint64()) return j.get_uint64() != 0;
      if (j.is_double()) return j.get_double() != 0;
      if (j.is_bool()) return j.get_bool();
      break;
    }
    default:
      break;
  }
  // Text is judged by its printed form, not as a number: the text "2" is false although the number
  // 2 is true.
  const std::string p = printedOf(v);
  return p == "1" || kiln::EqualFoldASCII(p, "true");
}

int64_t epochOf(const kiln::db::Value* v) {
  using Kind = kiln::db::Value::Kind;
  if (v == nullptr) return 0;
  auto fromDouble = [](double d) -> int64_t {
    // Integral values within int64 only; 2^63 itself is out of range.
    if (!std::isfinite(d) || d != std::trunc(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0) return 0;
    // The range test keeps this cast defined. 7.0 gives 7; 7.5, NaN and infinity have already
    // returned 0.
    return static_cast<int64_t>(d);
  };
  switch (v->kind()) {
    case Kind::kInt:
      return *v->As<int64_t>();
    case Kind::kDouble:
      return fromDouble(*v->As<double>());
    case Kind::kJson: {
      const json::value& j = *v->As<json::value>();
      if (j.is_int64()) return j.get_int64();
      if (j.is_double()) return fromDouble(j.get_double());
      // Boost.JSON parses an integer as unsigned only when it exceeds int64, so such a number ends
      // here as 0, like an out-of-range double.
      return 0;
    }
    case Kind::kText: {
      // Leading decimal digits only; none, or more than int64 holds, reads as 0.
      const std::string& s = *v->As<std::string>();
      int64_t out = 0;
      for (char ch : s) {
        if (ch < '0' || ch > '9') break;
        const int digit = ch - '0';
        // Tested before multiplying, so out cannot overflow: at 922337203685477580 a next digit of
        // 7 still fits, while 8 returns 0.
        if (out > (INT64_MAX - digit) / 10) return 0;
        out = out * 10 + digit;
      }
      return out;
    }
    default:
      return 0;
  }
}

Verifier::Verifier(KeySource& keys, const AuthStore& store, VerifierOptions options)
    : source_(keys), store_(store), options_(options) {
  // The other methods use the clock without a null test.
  if (options_.clock == nullptr) options_.clock = &kiln::SystemClock();
}

bool Verifier::HasKeys() const {
  std::shared_lock lock(mu_);
  return !keys_.empty();
}

size_t Verifier::VerifiedTokens() const {
  std::shared_lock lock(mu_);
  return tokens_.size();
}

// Null for an unknown id, with *keySet left untouched. Key and count are read under one lock so
// that they belong together, and the shared pointer keeps the key usable after setKeys drops it
// from the map.
Verifier::Key Verifier::key(std::string_view kid, uint64_t* keySet) const {
  std::shared_lock lock(mu_);
  auto it = keys_.find(kid);
  if (it == keys_.end()) return nullptr;
  if (keySet != nullptr) *keySet = keySet_;
  return it->second;
}

void Verifier::setKeys(KeyMap next) {
  std::unique_lock lock(mu_);
  // Both maps are sorted by id, so one pass compares ids and raw key bytes. Fetching an unchanged
  // set again therefore keeps the remembered tokens.
  const bool same = std::equal(keys_.begin(), keys_.end(), next.begin(), next.end(), [](const auto& a, const auto& b) {
    return a.first == b.first && a.second->Raw() == b.second->Raw();
  });
  keys_.swap(next);
  if (same) return;
  // A token verified under a withdrawn key must not outlive it.
  ++keySet_;
  tokens_.clear();
  tokenOrder_.clear();
}

// Goes straight to setKeys because ApplyKeys refuses an empty set. With the map empty, the next
// keyFor tries the stored keys again before it fetches.
void Verifier::ClearKeys() { setKeys({}); }

Error Verifier::ApplyKeys(const json::object* set) {
  const json::value* list = set != nullptr ? set->if_contains("keys") : nullptr;
  if (list == nullptr || !list->is_array()) return refusal(kJWKSMalformed);
  // Filled aside and swapped in only when complete, so a failing set leaves the current keys
  // untouched.
  KeyMap next;
  for (const json::value& e : list->get_array()) {
    if (!e.is_object()) continue;
    const json::object& o = e.get_object();
    const json::value* kid = o.if_contains("kid");
    const json::value* x = o.if_contains("x");
    auto raw = kiln::Base64RawURLDecode(kiln::db::PrintedForm(x != nullptr ? *x : json::value(nullptr)));
    // An Ed25519 public key is 32 bytes. An entry that does not decode to that size is skipped and
    // does not fail the rest of the set.
    if (!raw.ok() || raw->size() != 32) continue;
    Key parsed = kiln::Ed25519PublicKey::Parse(*raw);
    if (parsed == nullptr) continue;
    // When two usable entries share an id, the later one wins.
    next[kiln::db::PrintedForm(kid != nullptr ? *kid : json::value(nullptr))] = std::move(parsed);
  }
  if (next.empty()) return refusal(kJWKSNoKeys);
  setKeys(std::move(next));
  return {};
}

Error Verifier::loadStoredKeys() {
  auto text = store_.MetaJSON(store::kMetaJWKS);
  if (!text.ok()) return text.error();
  auto doc = kiln::json::Parse(*text);
  if (!doc.ok()) return doc.error();
  // A document that is not an object arrives as null, which ApplyKeys refuses as malformed.
  return ApplyKeys(doc->if_object());
}

Error Verifier::refresh(const kiln::Context& ctx) {
  auto set = source_.JWKS(ctx);
  if (!set.ok()) return set.error();
  const json::object* obj = set->has_value() ? &**set : nullptr;
  // Refuses a null obj too, which is what allows the dereference below. A set without a usable key
  // also stops here, so it does not overwrite the stored copy.
  KILN_TRY(ApplyKeys(obj));
  if (auto text = kiln::json::Write(json::value(*obj)); text.ok()) {
    (void)store_.PutMetaJSON(store::kMetaJWKS, *text);  // the fetched keys already work without it
  }
  return {};
}

Result<Verifier::Key> Verifier::keyFor(const kiln::Context& ctx, std::string_view kid, uint64_t& keySet) {
  if (auto k = key(kid, &keySet)) return k;
  // Stored keys are read only while the map is empty, as at start or after ClearKeys. Once keys
  // are held, an unknown id goes on to the fetch.
  if (!HasKeys()) {
    (void)loadStoredKeys();  // a slot that never stored keys simply fetches them
    if (auto k = key(kid, &keySet)) return k;
  }
  // One fetch at a time. A caller that waited while another fetch finished uses that result, and
  // within the interval after a fetch nobody fetches again: unknown key ids sent in bulk cost the
  // upstream at most one call per interval.
  const uint64_t seen = [&] {
    std::lock_guard lock(fetchMu_);
    return fetches_;
  }();
  std::unique_lock lock(fetchMu_);
  // Two callers may both have read 4. The first fetches and raises the count to 5; the second then
  // gets the lock, finds 5 and goes on to use that result.
  if (fetches_ == seen) {
    const kiln::Time now = options_.clock->Now();
    // A last fetch that lies ahead of the clock does not count as recent, so setting the clock
    // back cannot hold off fetches until it catches up.
    const bool recent = lastFetch_ && *lastFetch_ <= now && now < lastFetch_->Add(options_.refetchInterval);
    if (!recent) {
      Error err = refresh(ctx);
      if (err && ctx.Done()) {
        // This caller gave up; its cancellation says nothing about the upstream, so others may
        // still fetch.
        return unavailable(err);
      }
      // A failed fetch counts as well: its error is kept, and callers within the interval get it
      // without another upstream call.
      lastFetchErr_ = err;
      // This is the time read before the fetch, so with an interval of 10 seconds a fetch begun at
      // 100 holds off the next one until 110.
      lastFetch_ = now;
      ++fetches_;
    }
  }
  // Copied under the lock, since another caller may overwrite it as soon as the lock is released.
  const Error fetchErr = lastFetchErr_;
  lock.unlock();
  // Looked up before the fetch error is considered, so a key that came in through ApplyKeys
  // meanwhile still serves.
  if (auto k = key(kid, &keySet)) return k;
  // A failed fetch leaves the token unjudged, hence an outage; after a good fetch an id that is
  // still missing is a refusal.
  if (fetchErr) return unavailable(fetchErr);
  return refusal(kTokenKeyUnknown);
}

std::optional<Claims> Verifier::knownToken(std::string_view token, int64_t now) {
  if (options_.verifiedTokens == 0) return std::nullopt;
  {
    std::shared_lock lock(mu_);
    auto it = tokens_.find(token);
    if (it == tokens_.end()) return std::nullopt;
    if (it->second.claims.ExpiresAt > now) return it->second.claims;
  }
  // Expired: dropped here, and checked in full below, which refuses it.
  std::unique_lock lock(mu_);
  // Searched again because no lock was held in between, and another thread may have dropped the
  // entry.
  auto it = tokens_.find(token);
  if (it != tokens_.end() && it->second.claims.ExpiresAt <= now) {
    // Both maps must lose the token together, as tokenOrder_ drives the eviction in rememberToken.
    tokenOrder_.erase(it->second.seq);
    tokens_.erase(it);
  }
  return std::nullopt;
}

void Verifier::rememberToken(std::string_view token, const Claims& c, uint64_t keysSeen) {
  if (options_.verifiedTokens == 0) return;
  std::unique_lock lock(mu_);
  // If the key set changed after the signature was checked, adding the token now would bring it
  // back after setKeys had cleared it. A token already held keeps its place in the order.
  if (keySet_ != keysSeen || tokens_.find(token) != tokens_.end()) return;
  // The oldest go first: when the room is full, and when they have expired (tokens of one lifetime
  // expire in about the order they were first seen, so this keeps the room free of dead entries).
  const int64_t now = options_.clock->Now().Unix();
  while (!tokenOrder_.empty()) {
    auto oldest = tokenOrder_.begin();
    auto it = tokens_.find(oldest->second);
    const bool expired = it != tokens_.end() && it->second.claims.ExpiresAt <= now;
    // With room for 3 and 3 held, the oldest goes even if still valid; then 2 are held and the
    // loop stops at the first unexpired one. This leaves a place for the new token.
    if (tokens_.size() < options_.verifiedTokens && !expired) break;
    if (it != tokens_.end()) tokens_.erase(it);
    tokenOrder_.erase(oldest);
  }
  const uint64_t seq = ++tokenSeq_;
  tokens_.emplace(std::string(token), KnownToken{c, seq});
  tokenOrder_.emplace(seq, std::string(token));
}

// Vouches for the signature only. Lifetime and every other claim are left to the caller, also for
// a token answered from memory.
Result<Claims> Verifier::signedClaims(const kiln::Context& ctx, std::string_view token) {
  const int64_t now = options_.clock->Now().Unix();
  if (auto known = knownToken(token, now)) return std::move(*known);

  const std::vector<std::string_view> seg = splitDots(token);
  if (seg.size() != 3) return refusal(kTokenMalformed);

  auto headerBytes = kiln::Base64RawURLDecode(seg[0]);
  if (!headerBytes.ok()) return refusal(kTokenHeaderInvalid);
  auto header = kiln::json::Decode<Header>(*headerBytes);
  // Checked before the key lookup, so a token with an unsupported header cannot set off a key
  // fetch.
  if (!header.ok() || header->alg != "EdDSA" || header->kid.empty()) return refusal(kTokenHeaderInvalid);

  uint64_t keysSeen = 0;  // the key set the key came from
  auto publicKey = keyFor(ctx, header->kid, keysSeen);
  if (!publicKey.ok()) return publicKey.error();

  auto signature = kiln::Base64RawURLDecode(seg[2]);
  // The signature covers the first two parts as encoded, with the dot between them: parts of 3 and
  // 5 characters give the first 9 bytes.
  const std::string_view signedPart = token.substr(0, seg[0].size() + 1 + seg[1].size());
  if (!signature.ok() || !(*publicKey)->Verify(signedPart, *signature)) {
    return refusal(kTokenSignatureInvalid);
  }

  // Decoded only after the signature holds, so claims nobody signed are not parsed.
  auto claimBytes = kiln::Base64RawURLDecode(seg[1]);
  // Rebuilt from the text alone, so the caller sees a plain refusal whatever identity the
  // decoder's error carried.
  if (!claimBytes.ok()) return Error::New(claimBytes.error().Text());
  auto claims = kiln::json::Decode<Claims>(*claimBytes);
  if (!claims.ok()) return Error::New(claims.error().Text());
  // Only a token whose lifetime holds is worth remembering; the rest is refused below anyway.
  if (claims->ExpiresAt > now) rememberToken(token, *claims, keysSeen);
  return claims;
}

Result<Claims> Verifier::Verify(const kiln::Context& ctx, std::string_view token) {
  auto caller = VerifyCaller(ctx, token);
  if (!caller.ok()) return caller.error();
  return std::move(caller->claims);
}

Result<Caller> Verifier::VerifyCaller(const kiln::Context& ctx, std::string_view token) {
  auto claims = signedClaims(ctx, token);
  if (!claims.ok()) return claims.error();
  const Claims& c = *claims;

  // Read afresh because signedClaims may have waited on a key fetch, during which the token can
  // expire.
  const int64_t now = options_.clock->Now().Unix();
  // With now at 1000, an expiry of 1000 is refused and 1001 passes. An issue time up to 1060 is
  // accepted, which tolerates an issuer clock running a minute ahead.
  if (c.ExpiresAt <= now || c.IssuedAt > now + 60 || c.Subject.empty() || c.Audience.empty() ||
      c.JWTID.empty()) {
    return refusal(kTokenExpired);
  }

  auto manifest = store_.Manifest();
  if (!manifest.ok()) return unavailable(manifest.error());
  const upstream::Manifest& m = **manifest;
  // The empty issuer is refused by itself, since it would otherwise match a manifest that names no
  // issuer.
  if (c.Issuer.empty() || c.Issuer != m.TokenIssuer || !m.SupportsApp(c.Audience) || c.TerminalID != m.TerminalID) {
    return refusal(kTokenForeign);
  }

  for (const auto& [table, required] : c.AuthzVersions) {
    auto applied = store_.Applied(table);
    if (!applied.ok()) {
      // A table without any state is behind whatever version is required, so it calls for a sync
      // pass.
      if (applied.error().Is(kiln::db::ErrNoRows())) return lagging(table);
      return unavailable(applied.error());
    }
    // Applied 41 with 42 required is lagging; 42 or more passes.
    if (*applied < required) return lagging(table);
  }

  Caller out;
  KILN_TRY(checkUser(c, out.user));
  // c refers to these claims, so they may be moved only after the last use of c.
  out.claims = std::move(*claims);
  return out;
}

// Fills userRow only on success. A missing row is a refusal, while a failed read is an outage, so
// a store fault is not reported as a disabled user.
Error Verifier::checkUser(const Claims& c, std::optional<kiln::db::RecordMap>& userRow) const {
  auto user = store_.Get("sys_auth_users", c.Subject);
  if (!user.ok()) {
    if (user.error().Is(kiln::db::ErrNoRows())) return refusal(kUserDisabled);
    return unavailable(user.error());
  }
  const std::string status = valueString(*user, "users_status");
  if (status == "archived" || status == "locked" || status == "suspended") return refusal(kUserDisabled);
  if (loginTruth(fieldOf(*user, "users_initial_password_required"))) return refusal(kInitialPasswordRequired);
  // Equality, not order: a token of epoch 3 is refused when the row says 4 and equally when it
  // says 2.
  if (epochOf(fieldOf(*user, "users_auth_epoch")) != c.AuthEpoch) return refusal(kEpochChanged);

  auto catalog = store_.SmallTable("qeva_app_catalog");
  if (!catalog.ok()) return unavailable(catalog.error());
  std::string appId;
  bool found = false;
  for (const auto& app : **catalog) {
    // The code matches in any ASCII case, the status only exactly. An inactive entry does not end
    // the search, so a later active one with the same code can still match.
    if (kiln::EqualFoldASCII(valueString(app, "catalog_code"), c.Audience) && valueString(app, "catalog_status") == "active") {
      appId = valueString(app, "id");
      found = true;
      break;
    }
  }
  if (!found) return refusal(kAppUnavailable);

  // The subject and app id are bound as parameters and so never become part of the filter's
  // syntax.
  auto rows = store_.ListFiltered("sys_auth_user_apps", "user_apps_user={:user} && user_apps_app={:app}", "+id",
                                  {{"user", c.Subject}, {"app", appId}});
  if (!rows.ok()) return unavailable(rows.error());
  for (const auto& row : *rows) {
    // Both ids are compared again byte for byte, so the right to log in does not hang on how the
    // filter compares text. One active row that allows login is enough.
    if (valueString(row, "user_apps_user") == c.Subject && valueString(row, "user_apps_app") == appId &&
        valueString(row, "user_apps_status") == "active" && loginTruth(fieldOf(row, "user_apps_can_login"))) {
      userRow = std::move(*user);
      return {};
    }
  }
  return refusal(kNoLoginRight);
}

}  // namespace slot::localauth
