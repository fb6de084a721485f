#pragma once

// The services that the login, write-proxy, single sign-on and status handlers call, each as the
// narrow interface those handlers need. The process wires the real components behind them (the
// replication manager, the session database, the access-token verifier, the authorization
// builders); tests wire fakes.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "kiln/core/context.h"
#include "kiln/core/error.h"
#include "kiln/core/result.h"
#include "store/sso_states.h"

namespace kiln::http {
class RequestEvent;
}

namespace slot::localapi {

// The replication manager as the handlers see it.
class ReplicationStatus {
 public:
  virtual ~ReplicationStatus() = default;
  // Requests a sync pass; never blocks, coalesces with pending requests.
  virtual void Trigger() = 0;
  virtual bool Ready() const = 0;
  // Requests a pass and the authorization catch-up and waits, within `ctx`, until every named
  // table has reached its version. An empty map returns at once.
  virtual kiln::Error WaitForVersions(const kiln::Context& ctx, const std::map<std::string, std::int64_t>& versions) = 0;
  // The probe map (ready, syncing, last_error, plugin_version, platform, build, ...).
  virtual boost::json::object ProbeStatus() const = 0;
  // The probe map plus `tables`.
  virtual boost::json::object Status() const = 0;
};

// Any manager type with these five operations.
template <class Manager>
class ReplicationOf final : public ReplicationStatus {
 public:
  explicit ReplicationOf(Manager& m) : m_(m) {}
  void Trigger() override { m_.Trigger(); }
  bool Ready() const override { return m_.Ready(); }
  kiln::Error WaitForVersions(const kiln::Context& ctx, const std::map<std::string, std::int64_t>& v) override {
    return m_.WaitForVersions(ctx, v);
  }
  boost::json::object ProbeStatus() const override { return m_.ProbeStatus(); }
  boost::json::object Status() const override { return m_.Status(); }

 private:
  Manager& m_;
};

// A login session: the access token's id tied to its user and the user's upstream token.
struct LoginSession {
  std::string JTI;
  std::string UserID;
  std::string UpstreamToken;
  std::int64_t ExpiresAt = 0;  // Unix seconds, valid through this second
};

// A remember-me session, found by the SHA-256 hex of its token.
struct RememberSession {
  std::string TokenHash;
  std::string UserID;
  std::string AppCode;
  std::string UpstreamToken;
  std::int64_t ExpiresAt = 0;
};

// The session database's operations used here. Lookups of an absent row fail with the storage
// layer's no-rows error (kiln::db::ErrNoRows()).
class SessionStore {
 public:
  virtual ~SessionStore() = default;
  virtual kiln::Error PutSession(std::string_view jti, std::string_view userId, std::string_view upstreamToken,
                                 std::int64_t expiresAt) = 0;
  virtual kiln::Result<LoginSession> Session(std::string_view jti) = 0;
  // With an empty `previousHash` a new row. Otherwise the row under `previousHash` is rewritten in
  // one conditional step; when no row holds that hash any more (a concurrent rotation won, or a
  // logout came between) nothing is written and the no-rows error is returned.
  virtual kiln::Error PutRememberSession(std::string_view previousHash, const RememberSession& s) = 0;
  virtual kiln::Result<RememberSession> FindRememberSession(std::string_view tokenHash) = 0;
  // An unknown hash is no failure.
  virtual kiln::Error DeleteRememberSession(std::string_view tokenHash) = 0;
  // "get", "put", "consume", "delete" or any other text (refused by the store). Absent or expired:
  // the no-rows error; a version mismatch on put: store::ErrSSOStateConflict().
  virtual kiln::Result<store::SSOState> SSOStateOperation(std::string_view operation, const store::SSOState& state) = 0;
};

// The signed-in user's picture that login and refresh replies carry, built from the mirror for
// the request's locale. It never fails: what cannot be read is left out as its builders say.
class LoginProfile {
 public:
  virtual ~LoginProfile() = default;
  // `authorization` (the authorization context), `reset_required` (bool) and `initial_hotel`
  // (object or null) for the user and app.
  virtual boost::json::object Describe(kiln::http::RequestEvent& e, std::string_view userId,
                                       std::string_view appCode) = 0;
};

}  // namespace slot::localapi
