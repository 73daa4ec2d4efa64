#include "tests/testutil/internetmain.h"

#include <gtest/gtest.h>

#include <system_error>

#include "tests/testutil/netns.h"
#include "tests/testutil/paths.h"
#include "tests/testutil/topology.h"

namespace vantik::testutil {

int runTestsInInternet(int argc, char** argv, std::vector<std::string> tools,
                       const std::string& tmpPrefix, InternetRun& run,
                       const std::function<std::string()>& extraSkip) {
  ::testing::InitGoogleTest(&argc, argv);
  run.skip = enterTestNamespaces({.mounts = true,
                                  .tmpfsRun = true,
                                  .tmpfsRegistry = true,
                                  .loopbackUp = true,
                                  .needTun = true,
                                  .tools = std::move(tools)});
  if (run.skip.empty() && extraSkip) run.skip = extraSkip();
  run.tmp = makeTempDir(tmpPrefix);
  Topology net;
  if (run.skip.empty()) {
    if (std::string why = net.build(run.tmp); !why.empty()) run.skip = "test internet: " + why;
    run.net = &net;
  }
  const int rc = RUN_ALL_TESTS();
  net.tearDown();
  run.net = nullptr;
  std::error_code ec;
  std::filesystem::remove_all(run.tmp, ec);
  return rc;
}

}  // namespace vantik::testutil
