#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kiln/core/result.h"
#include "kiln/core/timefmt.h"
#include "kiln/db/db.h"
#include "store/sso_states.h"
#include "store/store.h"

namespace slot::store {

// A valid login session: the token id, its user, the user's upstream token in plain text and the
// access token's expiry (Unix seconds).
struct SessionRecord {
  std::string JTI;
  std::string UserID;
  std::string UpstreamToken;
  int64_t ExpiresAt = 0;
};

// A valid remember-me session under the SHA-256 (lower hex) of its remember token.
struct RememberRecord {
  std::string Hash;
  std::string UserID;
  std::string AppCode;
  std::string UpstreamToken;
  int64_t ExpiresAt = 0;
};

// Texts callers see.
inline constexpr std::string_view kSessionUnreadable = "会话密文无法解密";
inline constexpr std::string_view kSessionExpired = "会话已过期";
inline constexpr std::string_view kRememberUnreadable = "持久登录会话密文无法解密";
inline constexpr std::string_view kRememberExpired = "持久登录会话已过期";

// Seals a text for storage: AES-256-GCM under the 32-byte session key with a fresh 12-byte nonce
// and no additional data, as standard Base64 without padding of nonce || ciphertext || tag.
kiln::Result<std::string> encryptSession(std::string_view key, std::string_view plain);
// Opens a sealed text. Bad Base64 (padding included) or 12 bytes or fewer: "invalid session
// ciphertext"; a wrong key or a changed byte: kiln::ErrMessageAuthentication().
kiln::Result<std::string> decryptSession(std::string_view key, std::string_view sealed);

// The short-lived security state in the session database (the main database until one is
// attached): login sessions, remember-me sessions and single sign-on states. Every upstream token
// and every SSO state is stored sealed. Cheap to build per call site; safe for concurrent use.
// Unknown ids give kiln::db::ErrNoRows().
class Sessions {
 public:
  explicit Sessions(const Store& store, const kiln::Clock& clock = kiln::SystemClock());

  // Creates or replaces the login session of a token id, after purging expired sessions. Two puts
  // for one new jti at the same moment: the loser fails on the unique index.
  kiln::Error PutSession(std::string_view jti, std::string_view userID, std::string_view upstreamToken,
                         int64_t expiresAt) const;
  // The login session of a jti while now <= its expiry. Never deletes.
  kiln::Result<SessionRecord> Session(std::string_view jti) const;

  // Creates a remember-me session, or rotates the one under `previousHash` in place (the old hash
  // stops working), after purging expired ones.
  kiln::Error PutRememberSession(std::string_view previousHash, std::string_view newHash, std::string_view userID,
                                 std::string_view appCode, std::string_view upstreamToken, int64_t expiresAt) const;
  // The remember-me session of a hash while now <= its expiry; an expired one is deleted.
  kiln::Result<RememberRecord> RememberSession(std::string_view hash) const;
  // Deletes the session of a hash; an unknown hash is success.
  kiln::Error DeleteRememberSession(std::string_view hash) const;

  // "get", "put", "consume" or "delete" on one SSO state, in one write transaction. Inputs are
  // checked first, with no IO. Put needs the current version (0 for a new state) and returns the
  // stored state with the version raised by one; get and consume return the state, consume then
  // deletes it; delete returns an empty state. A missing or expired state is ErrNoRows().
  kiln::Result<SSOState> SSOStateOperation(std::string_view op, const SSOState& state) const;

  const kiln::db::Db& Database() const { return db_; }

 private:
  kiln::db::Db db_;
  std::string key_;
  const kiln::Clock* clock_;
};

}  // namespace slot::store
