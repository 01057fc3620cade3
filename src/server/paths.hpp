// Where the tool server lives: its directory under the system temporary directory, the
// socket that front ends reach it through, and its two append-only log files.
#pragma once

#include <filesystem>

namespace sandbox_tools::server {

inline constexpr const char* kServerDirName = "sandbox-tools";
inline constexpr const char* kSocketName = "sandbox-tools.sock";
inline constexpr const char* kStdoutLogName = "server-stdout.log";
inline constexpr const char* kStderrLogName = "server-stderr.log";
// Serialises the start-up of a server between front ends that find none at the same time.
inline constexpr const char* kStartLockName = "sandbox-tools.lock";

// $TMPDIR when it is set and not empty, otherwise /tmp.
std::filesystem::path system_temp_dir();

// SERVER_DIR: "sandbox-tools" in the system temporary directory.
std::filesystem::path server_dir();

// SOCKET_PATH: the socket file in `dir`.
inline std::filesystem::path socket_path(const std::filesystem::path& dir) { return dir / kSocketName; }
inline std::filesystem::path socket_path() { return socket_path(server_dir()); }

}  // namespace sandbox_tools::server
