#pragma once

#include <atomic>
#include <memory>
#include <string_view>

namespace slot::localapi {

// A fixed number of permits, taken without waiting: a caller that finds none free is turned away
// at once and never queues.
class PermitPool {
 public:
  explicit PermitPool(int size) : free_(size) {}
  PermitPool(const PermitPool&) = delete;
  PermitPool& operator=(const PermitPool&) = delete;

  // A permit that comes back when its last copy is let go; null when none is free. The pool must
  // outlive every permit.
  std::shared_ptr<void> TryTake();
  int Free() const { return free_.load(); }

 private:
  std::atomic<int> free_;
};

// The permit pools of the two gateways, 4 permits each, made with the API.
struct GatewayPermits {
  GatewayPermits();
  PermitPool artifacts{4};
  PermitPool loops{4};
};

// Whether the upgrade-asset gateway forwards the operation: `rest` is the decoded request path
// after "/api/slot/v1/upgrade-assets". A fixed key first, then the whole key against the pattern.
bool artifactGatewayAllowed(std::string_view method, std::string_view rest);
// The same for the loop-configuration gateway, `rest` after "/api/slot/v1/zanto-loop-configurations".
bool zantoLoopGatewayAllowed(std::string_view method, std::string_view rest);

}  // namespace slot::localapi
