/*
 * Resolves the server directory as "sandbox-tools" inside $TMPDIR, or inside /tmp when TMPDIR is
 * unset or empty.
 */
#include "server/paths.hpp"

#include <cstdlib>

namespace sandbox_tools::server {

std::filesystem::path system_temp_dir() {
  const char* tmpdir = std::getenv("TMPDIR");
  if (tmpdir != nullptr && *tmpdir != '\0') return tmpdir;
  return "/tmp";
}

std::filesystem::path server_dir() { return system_temp_dir() / kServerDirName; }

}  // namespace sandbox_tools::server
