// Paths of a test's own: temporary directories, and listener paths (a socket
// file on Linux, a pipe name on Windows).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

namespace vantik::testutil {

// A new, empty directory below the system's temporary directory whose name
// begins with prefix; empty when none could be made.
inline std::filesystem::path makeTempDir(const std::string& prefix) {
  namespace fs = std::filesystem;
#ifdef _WIN32
  std::random_device rd;
  for (int i = 0; i < 100; ++i) {
    fs::path p = fs::temp_directory_path() / (prefix + std::to_string(rd()));
    std::error_code ec;
    if (fs::create_directory(p, ec)) return p;
  }
  return {};
#else
  std::string pattern = (fs::temp_directory_path() / (prefix + "XXXXXX")).string();
  const char* made = ::mkdtemp(pattern.data());
  return made != nullptr ? fs::path(made) : fs::path();
#endif
}

// Where a test's listener listens: the file `name` below dir on Linux; on
// Windows a pipe name that no other listener uses (dir plays no part).
inline std::string localListenerPath(const std::filesystem::path& dir, const std::string& name) {
#ifdef _WIN32
  static std::atomic<unsigned> n{0};
  (void)dir;
  return "\\\\.\\pipe\\vantik-test-" +
         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + "-" +
         std::to_string(n++) + "-" + name;
#else
  return (dir / name).string();
#endif
}

}  // namespace vantik::testutil
