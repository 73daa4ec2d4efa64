// The main() of the proxied-tunnel test programs: their tests run inside
// fresh namespaces holding the test internet (topology.h). Linux only.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace vantik::testutil {

class Topology;

// What a test program running in the test internet shares with its tests.
struct InternetRun {
  std::string skip;           // why the tests skip; empty when they run
  std::filesystem::path tmp;  // the program's temporary directory
  Topology* net = nullptr;    // the test internet while the tests run
};

// The main() of a proxied-tunnel test program: enters fresh namespaces (a
// private /run and registry, a TUN device) needing `tools`, asks `extraSkip`
// (when given) for a further reason to skip, builds the test internet, runs
// every test and tears it all down. Returns the tests' exit code.
int runTestsInInternet(int argc, char** argv, std::vector<std::string> tools,
                       const std::string& tmpPrefix, InternetRun& run,
                       const std::function<std::string()>& extraSkip = {});

}  // namespace vantik::testutil
