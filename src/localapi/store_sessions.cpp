/*
 * Passes the handlers' session calls on to the session database and turns its rows into the
 * handlers' own types. Only the remember-me writes take the lock; every other call goes straight
 * through.
 */
#include "localapi/store_sessions.h"

#include "kiln/db/query.h"

namespace slot::localapi {

kiln::Error StoreSessions::PutSession(std::string_view jti, std::string_view userId, std::string_view upstreamToken,
                                      std::int64_t expiresAt) {
  return s_.PutSession(jti, userId, upstreamToken, expiresAt);
}

kiln::Result<LoginSession> StoreSessions::Session(std::string_view jti) {
  auto r = s_.Session(jti);
  if (!r.ok()) return r.error();
  return LoginSession{std::move(r->JTI), std::move(r->UserID), std::move(r->UpstreamToken), r->ExpiresAt};
}

kiln::Error StoreSessions::PutRememberSession(std::string_view previousHash, const RememberSession& s) {
  std::lock_guard<std::mutex> lock(rememberMu_);
  // An empty previous hash starts a new chain, so there is no old row to check.
  if (!previousHash.empty()) {
    auto current = s_.RememberSession(previousHash);
    // Gone, expired meanwhile or unreadable: the presented token no longer names a usable session.
    if (!current.ok()) return kiln::db::ErrNoRows();
  }
  // Still under the lock, so the row checked above cannot be rotated or deleted through this
  // object before it is rewritten.
  return s_.PutRememberSession(previousHash, s.TokenHash, s.UserID, s.AppCode, s.UpstreamToken, s.ExpiresAt);
}

// Takes no lock, so the row found may be rotated or deleted before the caller acts on it;
// PutRememberSession checks the old hash again for that reason.
kiln::Result<RememberSession> StoreSessions::FindRememberSession(std::string_view tokenHash) {
  auto r = s_.RememberSession(tokenHash);
  if (!r.ok()) return r.error();
  return RememberSession{std::move(r->Hash), std::move(r->UserID), std::move(r->AppCode), std::move(r->UpstreamToken),
                         r->ExpiresAt};
}

kiln::Error StoreSessions::DeleteRememberSession(std::string_view tokenHash) {
  std::lock_guard<std::mutex> lock(rememberMu_);
  return s_.DeleteRememberSession(tokenHash);
}

kiln::Result<store::SSOState> StoreSessions::SSOStateOperation(std::string_view operation,
                                                               const store::SSOState& state) {
  return s_.SSOStateOperation(operation, state);
}

}  // namespace slot::localapi
