#include "engine/main.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "base/format.h"
#include "base/threadname.h"
#include "engine/adapter.h"
#include "engine/corechild.h"
#include "engine/coreconfig.h"
#ifdef VANTIK_WITH_DNSONLY
#include "engine/dnsonly.h"
#endif
#include "engine/log.h"
#include "engine/manager.h"
#include "engine/nrpt.h"
#include "engine/pipe.h"
#include "engine/proxied.h"
#include "engine/records.h"
#include "engine/service.h"
#include "platform/pipename.h"
#include "platform/service.h"
#include "platform/stream.h"
#include "platform/thread.h"

namespace vantik {

inline constexpr const char* pipeName = "\\\\.\\pipe\\VantikVPN";

namespace {

void printErr(std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// The Manager's steps as this build provides them.
ManagerHooks engineHooks() {
  ManagerHooks h = defaultManagerHooks();
  h.startCore = [](Manager& m, const Context& ctx, serverKey& key,
                   const std::vector<std::string>& matchers) {
    return startCore(m, ctx, key, matchers);
  };
#ifdef VANTIK_WITH_DNSONLY
  h.startDNS = startDNS;
#endif
  h.bypassMatchers = bypassMatchers;
  h.removeNRPT = [] { removeNRPT(); };
  h.clearAdapter = clearAdapter;
  h.defaultInterface = defaultInterface;
  h.adapterExists = adapterExists;
  return h;
}

}  // namespace

Result<void> runEngine(std::optional<Signal> stop) {
  openLog();
  logf("Vantik VPN engine %s starting", engineVersion);
  removeNRPT();
  Manager manager(engineHooks());

  auto listener = platform::listenLocal(platform::localPipePath(pipeName));
  if (!listener.ok()) return errorf("pipe: %w", listener.error());

  std::thread pipeTask([&] { servePipe(**listener, manager); });
  if (!stop) {
    pipeTask.join();  // runs until the process is ended from outside
    Signal().wait();
  }
  stop->wait();
  (*listener)->close();
  manager.Disconnect();
  // Connections still open are closed when the pipe task ends; a connect that
  // slipped in meanwhile is torn down again before the engine reports stopped.
  pipeTask.join();
  manager.Disconnect();
  manager.joinTasks();
  logf("engine stopped");
  return success();
}

int engineMain(int argc, char** argv) {
  setThreadNamer(platform::setThreadName);
  if (argc < 2) {
    if (!platform::startedByServiceManager()) {
      printErr("Run by the Windows service manager, or use: vantik-engine.exe debug");
      return 2;
    }
    int code =
        runService(platform::runServiceDispatcher, [](Signal stop) { return runEngine(stop); });
    // An engine that outlived the stop wait ends with the process here, before
    // any of the process's static objects are destroyed under it.
    std::fflush(nullptr);
    std::_Exit(code);
  }
  std::string_view cmd = argv[1];
  if (cmd == "version") {
    std::fputs("1.0.0\n", stdout);
    return 0;
  }
  if (cmd == "debug") {
    auto r = runEngine(std::nullopt);
    if (!r.ok()) {
      printErr(r.error().message());
      return 1;
    }
    return 0;
  }
  if (cmd == "core") {
    auto r = runCoreChild();
    if (!r.ok()) {
      printErr(r.error().message());
      return 1;
    }
    return 0;
  }
  if (cmd == "install" || cmd == "uninstall") {
    auto r = cmd == "install" ? installService() : uninstallService();
    if (!r.ok()) {
      printErr(r.error().message());
      return 1;
    }
    return 0;
  }
  printErr(format("unknown command %q (install, uninstall, debug, version)", cmd));
  return 1;
}

}  // namespace vantik
