#pragma once

#include <mutex>

#include "localapi/ports.h"
#include "store/sessions.h"

namespace slot::localapi {

// The session database behind the handlers' SessionStore.
//
// Remember-me writes go through one lock: a rotation first checks that the old hash still names
// a row and rewrites it only then, and a logout cannot remove the row between the check and the
// rewrite. Of two refreshes presenting the same remember token, the second therefore finds the
// hash gone and fails with the no-rows error instead of starting a second chain; a logout that
// raced a refresh is not undone by it. The slot is the session database's only writer, so a
// process-wide lock is enough.
class StoreSessions final : public SessionStore {
 public:
  explicit StoreSessions(store::Sessions sessions) : s_(std::move(sessions)) {}

  kiln::Error PutSession(std::string_view jti, std::string_view userId, std::string_view upstreamToken,
                         std::int64_t expiresAt) override;
  kiln::Result<LoginSession> Session(std::string_view jti) override;
  kiln::Error PutRememberSession(std::string_view previousHash, const RememberSession& s) override;
  kiln::Result<RememberSession> FindRememberSession(std::string_view tokenHash) override;
  kiln::Error DeleteRememberSession(std::string_view tokenHash) override;
  kiln::Result<store::SSOState> SSOStateOperation(std::string_view operation, const store::SSOState& state) override;

 private:
  store::Sessions s_;
  std::mutex rememberMu_;
};

}  // namespace slot::localapi
