#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "kiln/core/context.h"
#include "kiln/core/crypto.h"
#include "kiln/core/result.h"
#include "kiln/core/timefmt.h"
#include "kiln/db/value.h"
#include "localauth/claims.h"
#include "localauth/sources.h"

namespace slot::localauth {

// Refusal texts, shown to the caller as they are.
inline constexpr std::string_view kTokenMalformed = "Token格式无效";
inline constexpr std::string_view kTokenHeaderInvalid = "Token Header无效";
inline constexpr std::string_view kTokenKeyUnknown = "Token签名密钥不存在";
inline constexpr std::string_view kTokenSignatureInvalid = "Token签名无效";
inline constexpr std::string_view kTokenExpired = "Token已过期或Claims无效";
inline constexpr std::string_view kTokenForeign = "Token不属于当前App或数据终端";
inline constexpr std::string_view kUserDisabled = "用户不存在或已停用";
inline constexpr std::string_view kInitialPasswordRequired = "INITIAL_PASSWORD_REQUIRED";
inline constexpr std::string_view kEpochChanged = "登录已失效，请重新登录";
inline constexpr std::string_view kAppUnavailable = "App不存在或未启用";
inline constexpr std::string_view kNoLoginRight = "用户没有当前App登录权限";
// Key-set failures (dependency failures once wrapped).
inline constexpr std::string_view kJWKSMalformed = "QEVA JWKS格式无效";
inline constexpr std::string_view kJWKSNoKeys = "QEVA JWKS没有有效密钥";

// A verified caller: the token's claims and, where the verifier read it, the user's mirrored row
// as the check saw it (so a handler need not read it again).
struct Caller {
  Claims claims;
  std::optional<kiln::db::RecordMap> user;
};

// What every signed-in request calls; the bearer check depends on this, tests on fakes of it.
class TokenVerifier {
 public:
  virtual ~TokenVerifier() = default;
  // The verified claims, or an error of one of three classes: wraps ErrDependencyUnavailable()
  // (503), begins with kLaggingPrefix (503 and a sync pass), or any other error: a refusal whose
  // text the caller sees (401).
  virtual kiln::Result<Claims> Verify(const kiln::Context& ctx, std::string_view token) = 0;
  // The same check, with the user row when the verifier has it (by default it has none).
  virtual kiln::Result<Caller> VerifyCaller(const kiln::Context& ctx, std::string_view token) {
    auto c = Verify(ctx, token);
    if (!c.ok()) return c.error();
    return Caller{std::move(*c), std::nullopt};
  }
};

struct VerifierOptions {
  // The clock of token lifetimes and of the key-fetch interval.
  const kiln::Clock* clock = &kiln::SystemClock();
  // After a key fetch, tokens with unknown key ids are answered from the fetched set for this long
  // without asking the upstream again, so random key ids cannot make the slot call the upstream
  // once per request.
  std::chrono::seconds refetchInterval{10};
  // Tokens whose signature verified are remembered by their exact bytes, at most this many (the
  // oldest go first), until their expiry or until the key set changes; 0 checks every signature.
  size_t verifiedTokens = 10000;
};

// Verifies upstream-signed access tokens locally: the Ed25519 signature against the upstream's
// signing keys, the lifetime, issuer, app and terminal against the stored manifest, the token's
// authorization versions against the mirror's table states, and the user's mirrored right to log
// in to the app. One per process, shared by every request thread. Kept between calls: the signing
// keys (parsed once per key id) and the tokens whose signature verified; every other check runs on
// every call.
class Verifier final : public TokenVerifier {
 public:
  Verifier(KeySource& keys, const AuthStore& store, VerifierOptions options = {});

  kiln::Result<Claims> Verify(const kiln::Context& ctx, std::string_view token) override;
  kiln::Result<Caller> VerifyCaller(const kiln::Context& ctx, std::string_view token) override;

  // Replaces the key map with the usable keys of a key set ({"keys":[{"kid","x"},...]}): keys
  // absent from the set are forgotten. A set without a usable key fails and keeps the old map.
  // The sync pass calls this after it stores a fetched "jwks", so withdrawn keys stop working.
  kiln::Error ApplyKeys(const boost::json::object* set);
  // Forgets every key (a full mirror reset).
  void ClearKeys();
  bool HasKeys() const;
  // Tokens remembered as verified now.
  size_t VerifiedTokens() const;

 private:
  using Key = std::shared_ptr<const kiln::Ed25519PublicKey>;
  using KeyMap = std::map<std::string, Key, std::less<>>;
  struct KnownToken {
    Claims claims;
    uint64_t seq = 0;
  };

  // The key of that id; keySet gets the count of key-set changes the key was current at.
  kiln::Result<Key> keyFor(const kiln::Context& ctx, std::string_view kid, uint64_t& keySet);
  Key key(std::string_view kid, uint64_t* keySet = nullptr) const;
  // Replaces the key map; a changed set forgets every verified token.
  void setKeys(KeyMap next);
  kiln::Error loadStoredKeys();
  kiln::Error refresh(const kiln::Context& ctx);
  // The token's claims once its signature checks out, from memory when it did before.
  kiln::Result<Claims> signedClaims(const kiln::Context& ctx, std::string_view token);
  std::optional<Claims> knownToken(std::string_view token, int64_t now);
  void rememberToken(std::string_view token, const Claims& c, uint64_t keysSeen);
  kiln::Error checkUser(const Claims& c, std::optional<kiln::db::RecordMap>& user) const;

  KeySource& source_;
  const AuthStore& store_;
  VerifierOptions options_;

  mutable std::shared_mutex mu_;  // guards keys_, keySet_ and the verified tokens
  KeyMap keys_;
  uint64_t keySet_ = 0;  // counts key-set changes, so a check that raced one is not remembered
  std::map<std::string, KnownToken, std::less<>> tokens_;
  std::map<uint64_t, std::string> tokenOrder_;  // insertion sequence to token, oldest first
  uint64_t tokenSeq_ = 0;

  // One key fetch at a time; the others wait for it and use its result.
  std::mutex fetchMu_;
  uint64_t fetches_ = 0;               // completed fetches, guarded by fetchMu_
  std::optional<kiln::Time> lastFetch_;  // guarded by fetchMu_
  kiln::Error lastFetchErr_;             // guarded by fetchMu_
};

// The login-right truth of a user field: the boolean true, any number other than zero, or a value
// printed "1" or "true" (any case). Missing, null, "yes" and the rest are false.
bool loginTruth(const kiln::db::Value* v);

// The user's authentication epoch: an integer as it is, an integral double as its integer, a text
// by its leading decimal digits (0 when there are none); anything else, or a missing value, is 0.
int64_t epochOf(const kiln::db::Value* v);

}  // namespace slot::localauth
