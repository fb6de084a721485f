#include "buildinfo/buildinfo.h"

namespace slot::buildinfo {

Stamps Snapshot() {
  return Stamps{generated::kSourceRevision, generated::kSourceDigest, generated::kBuildTime};
}

std::string Version() { return generated::kVersion; }

std::string BuildInfoJSON() {
  // Every stamp is hexadecimal, digits or plain version text made at build time, so none needs
  // escaping beyond the quotes.
  const Stamps s = Snapshot();
  std::string out = "{\"build_time\":\"";
  out += s.build_time;
  out += "\",\"source_digest\":\"";
  out += s.source_digest;
  out += "\",\"source_revision\":\"";
  out += s.source_revision;
  out += "\",\"version\":\"";
  out += Version();
  out += "\"}\n";
  return out;
}

}  // namespace slot::buildinfo
