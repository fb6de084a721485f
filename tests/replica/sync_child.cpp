// Runs one sync pass into a data directory and exits; the crash test kills it in the middle.
//   replica_sync_child BASE_URL CLIENT_ID CLIENT_SECRET DATA_DIR PAGE_SIZE

#include <cstdio>
#include <memory>
#include <string>

#include "kiln/db/db.h"
#include "replica/sync_pass.h"
#include "store/store.h"
#include "upstream/client.h"

int main(int argc, char** argv) {
  if (argc != 6) return 2;
  kiln::db::InstanceConfig ic;
  ic.dataDir = argv[4];
  kiln::db::Instance instance(ic);
  if (instance.Bootstrap() || slot::store::Ensure(instance.Root())) return 3;
  auto st = slot::store::Store::New(instance.Root(), std::string(32, 'k'));
  if (!st.ok()) return 3;
  slot::config::Config cfg;
  cfg.QEVABaseURL = argv[1];
  cfg.ClientID = argv[2];
  cfg.ClientSecret = argv[3];
  cfg.RequestTimeout = std::chrono::seconds(60);
  cfg.MaxResponseSize = 8 << 20;
  cfg.AllowInsecure = true;
  cfg.PageSize = std::stoi(argv[5]);
  auto client = std::make_shared<slot::upstream::Client>(cfg);
  slot::replica::SyncPass pass(slot::replica::SyncPassParts{
      .client = client, .store = std::make_shared<slot::store::Store>(*st), .cfg = cfg});
  kiln::Error err = pass.SyncAll(kiln::Context::Background());
  if (err) std::fprintf(stderr, "%s\n", err.Text().c_str());
  return err ? 1 : 0;
}
