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

// Calls f(pid, state, ppid, args) for each process.
template <class F>
void forEachProcess(F f) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream file(e.path() / "stat");
    std::string stat;
    std::getline(file, stat);
    // pid (comm) state ppid ...; comm may hold blanks and parentheses.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    int64_t ppid = 0;
    rest >> state >> ppid;
    const int64_t pid = std::stoll(name);
    f(pid, state, ppid, cmdline(pid));
  }
}

// Calls f(pid, state, args) for each child of parent.
template <class F>
void forEachChild(int64_t parent, F f) {
  forEachProcess([&](int64_t pid, const std::string& state, int64_t ppid, const auto& args) {
    if (ppid == parent) f(pid, state, args);
  });
}

}  // namespace

std::vector<int64_t> processesWithArgs(const std::vector<std::string>& args) {
  std::vector<int64_t> out;
  forEachProcess([&](int64_t pid, const std::string& state, int64_t, const auto& a) {
    if (state != "Z" && a == args) out.push_back(pid);
  });
  return out;
}

std::vector<int64_t> coreChildren(int64_t parent) {
  std::vector<int64_t> out;
  forEachChild(parent, [&](int64_t pid, const std::string& state, const auto& args) {
    if (state != "Z" && args.size() == 2 && args[1] == "core") out.push_back(pid);
  });
  return out;
}

std::vector<std::string> childrenOf(int64_t parent) {
  std::vector<std::string> out;
  forEachChild(parent, [&](int64_t pid, const std::string& state, const auto& args) {
    std::string line = std::to_string(pid) + " (" + state + ")";
    for (const auto& a : args) line += " " + a;
    out.push_back(line);
  });
  return out;
}

}  // namespace vantik::testutil
