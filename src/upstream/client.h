#pragma once

#include <boost/json/object.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "config/config.h"
#include "kiln/core/context.h"
#include "kiln/core/result.h"
#include "upstream/errors.h"
#include "upstream/passthrough.h"
#include "upstream/records.h"
#include "upstream/transport.h"

namespace slot::upstream {

using EventHandler = std::function<void(const Event&)>;

// What a test replaces: the clock of the machine token's expiry, the waits between event-stream
// connections, and the CA that TLS trusts.
struct ClientOptions {
  std::function<std::chrono::steady_clock::time_point()> now;
  // Waits `d` or until `ctx` ends; false when the context ended first.
  std::function<bool(const kiln::Context& ctx, std::chrono::nanoseconds d)> sleep;
  std::string caFile;
};

// The slot's one client of the upstream platform, shared by every thread for the life of the
// process. It caches the machine token; every other call keeps no state. No call retries:
// retries and back-off belong to the callers.
//
// Errors: transport failures pass through (a cancelled context Is(kiln::ErrCanceled())); a reply
// over the response limit is ErrResponseTooLarge() (record files: ErrFileTooLarge()); a terminal
// call's non-2xx status is an HTTPError payload; a 2xx body that does not decode gives the
// decoder's error.
class Client {
 public:
  explicit Client(config::Config cfg, ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Terminal calls. A 2xx reply with an empty body, or without `data`, gives a zero record.
  kiln::Result<upstream::Manifest> FetchManifest(const kiln::Context& ctx);
  kiln::Result<upstream::Versions> FetchVersions(const kiln::Context& ctx);
  kiln::Result<SchemaResponse> FetchSchemas(const kiln::Context& ctx);
  kiln::Result<upstream::Page> FetchPage(const kiln::Context& ctx, std::string_view table, std::int64_t fromVersion,
                                         std::int64_t toVersion, int pageSize, std::string_view cursor);
  // The raw bytes of a record file.
  kiln::Result<std::string> DownloadFile(const kiln::Context& ctx, std::string_view collection,
                                         std::string_view recordId, std::string_view fileName);
  // `body` is the caller's login JSON, sent unchanged.
  kiln::Result<LoginResult> Login(const kiln::Context& ctx, std::string body);
  // Carries the user's upstream token as bearer and the machine token beside it.
  kiln::Result<LoginResult> Refresh(const kiln::Context& ctx, std::string_view userToken, std::string_view source);
  // The bare key set; nothing when the upstream has none (empty body or `null`).
  kiln::Result<std::optional<boost::json::object>> FetchJWKS(const kiln::Context& ctx);
  // The report is encoded before anything is sent; an encoding failure sends nothing.
  kiln::Error ReportStatus(const kiln::Context& ctx, const StatusReport& report);
  kiln::Error SetupInitialPassword(const kiln::Context& ctx, std::string body);
  kiln::Result<upstream::SpaRechargeApps> FetchSpaRechargeApps(const kiln::Context& ctx, std::string_view hotelId);

  // Follows the upstream's change events until `ctx` ends, handing each event to `handler` on
  // this thread. Reconnects after 1, 2, 4 ... 32, 64, 64 s, and after 1 s again once a
  // connection delivered an event. Connection failures are not reported.
  void Events(const kiln::Context& ctx, const EventHandler& handler);

  // Pass-through calls: the upstream's status, headers and body come back as data, whatever the
  // status. Errors only for transport failures, the machine token, the calls' own checks and
  // ErrResponseTooLarge(). Paths handed in are checked (they must lie below "/api/qeva/v1/") and
  // sent exactly as checked.
  kiln::Result<RawResponse> Proxy(const kiln::Context& ctx, std::string_view method, std::string_view path,
                                  std::string_view rawQuery, const ProxyRequest& req);
  kiln::Result<RawResponse> MutateCollection(const kiln::Context& ctx, std::string_view method,
                                             std::string_view collection, std::string_view recordId,
                                             const MutationRequest& req);
  kiln::Result<RawResponse> ZantoSpaceCommand(const kiln::Context& ctx, std::string_view command,
                                              std::string_view userToken, std::string_view source,
                                              std::string_view idempotencyKey, std::string_view requestId,
                                              std::string_view body);
  kiln::Result<RawResponse> MachineRequest(const kiln::Context& ctx, std::string_view method, std::string_view path,
                                           std::string_view rawQuery, std::string_view contentType,
                                           std::string_view body);
  kiln::Result<RawResponse> UpgradeMachineRequest(const kiln::Context& ctx, std::string_view operation,
                                                  std::string_view source, std::string_view body);

 private:
  using Decoder = std::function<kiln::Error(std::string_view body)>;

  kiln::Result<std::string> machineToken(const kiln::Context& ctx);
  // A request for base URL + path with the machine token as bearer; `path` is already checked.
  kiln::Result<HttpRequest> authenticated(const kiln::Context& ctx, std::string_view method, std::string path,
                                          std::string body);
  // Sends, bounds the reply, maps a non-2xx status to HTTPError and hands a non-empty 2xx body to
  // `decode` when one is given.
  kiln::Error execute(const kiln::Context& ctx, const HttpRequest& req, const Decoder& decode);
  // An authenticated call whose 2xx reply carries a T under `data`.
  template <class T>
  kiln::Result<T> getData(const kiln::Context& ctx, kiln::Result<HttpRequest> req);
  kiln::Result<RawResponse> raw(const kiln::Context& ctx, const HttpRequest& req, bool followRedirects);
  kiln::Result<RawResponse> machineRequest(const kiln::Context& ctx, std::string_view method, std::string path,
                                           std::string_view rawQuery, std::string_view contentType,
                                           std::string_view body, std::string_view source);
  std::pair<bool, kiln::Error> eventsOnce(const kiln::Context& ctx, const EventHandler& handler);
  // A 401 to a call made with the cached machine token means the upstream no longer takes it.
  void noteStatus(const HttpRequest& req, int status);
  std::string url(std::string_view path) const { return cfg_.QEVABaseURL + std::string(path); }
  SendOptions sendOptions() const;

  config::Config cfg_;
  ClientOptions options_;
  std::unique_ptr<Transport> http_;

  std::mutex mu_;  // held across a whole client-token request
  std::string token_;
  std::chrono::steady_clock::time_point tokenUntil_{};
};

}  // namespace slot::upstream
