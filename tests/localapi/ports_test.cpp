#include <gtest/gtest.h>

#include <type_traits>

#include "localapi/ports.h"
#include "replica/manager.h"

// The replication manager plugs into the handlers through the adapter as it is.
template class slot::localapi::ReplicationOf<slot::replica::Manager>;

namespace slot::localapi {
namespace {

TEST(Ports, ManagerAdapterIsAReplicationStatus) {
  EXPECT_TRUE((std::is_base_of_v<ReplicationStatus, ReplicationOf<replica::Manager>>));
}

}  // namespace
}  // namespace slot::localapi
