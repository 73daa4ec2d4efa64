#include "tests/testutil/procs.h"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace vantik::testutil {

namespace fs = std::filesystem;

std::vector<std::string> cmdline(int64_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::vector<std::string> args;
  for (std::string a; std::getline(f, a, '\0');) args.push_back(a);
  return args;
}

bool alive(int64_t pid) { return fs::exists("/proc/" + std::to_string(pid)); }

namespace {

// pid (comm) state ppid ...; comm may hold blanks and parentheses.
bool readStat(const fs::path& dir, std::string* state, int64_t* ppid) {
  std::ifstream f(dir / "stat");
  std::string stat;
  std::getline(f, stat);
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream rest(stat.substr(close + 1));
  rest >> *state >> *ppid;
  return true;
}

}  // namespace

std::vector<int64_t> processesWithArgs(const std::vector<std::string>& args) {
  std::vector<int64_t> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string state;
    int64_t ppid = 0;
    if (!readStat(e.path(), &state, &ppid) || state == "Z") continue;
    const int64_t pid = std::stoll(name);
    if (cmdline(pid) == args) out.push_back(pid);
  }
  return out;
}

std::vector<int64_t> coreChildren(int64_t parent) {
  std::vector<int64_t> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream f(e.path() / "stat");
    std::string stat;
    std::getline(f, stat);
    // pid (comm) state ppid ...; comm may hold blanks and parentheses.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    int64_t ppid = 0;
    rest >> state >> ppid;
    const int64_t pid = std::stoll(name);
    const auto args = cmdline(pid);
    if (ppid == parent && state != "Z" && args.size() == 2 && args[1] == "core") {
      out.push_back(pid);
    }
  }
  return out;
}

}  // namespace vantik::testutil
