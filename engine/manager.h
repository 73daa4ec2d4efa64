// The connection manager: the engine's one connection object.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/netaddr.h"
#include "engine/keys.h"
#include "engine/records.h"

namespace vantik {

// A running core child (the proxied tunnel's process). stop() ends the child and
// returns once it has exited; done() is raised once the child has exited, for
// whatever reason.
class coreProc {
 public:
  virtual ~coreProc() = default;
  virtual void stop() = 0;
  virtual const Signal& done() const = 0;
};

// A running DoH forwarder of DNS-only mode.
class dohForwarder {
 public:
  virtual ~dohForwarder() = default;
  virtual void close() = 0;
  virtual void setURL(const std::string& url) = 0;
  virtual bool refused() const = 0;
};

class Manager;

// The steps the Manager reaches into other subsystems for. Every member has a
// harmless default, so a Manager built with empty hooks answers requests and
// fails bring-ups with a clear message.
struct ManagerHooks {
  // Brings a proxied tunnel up. Sets the adapter (Manager::nextAdapter) and,
  // once the child is ready, the core (Manager::setCore), then starts the
  // watchers (Manager::startWatchers).
  std::function<Result<void>(Manager&, const Context&, serverKey&,
                             const std::vector<std::string>& matchers)>
      startCore;
  // Brings DNS-only mode up. Sets the adapter and, once running, the forwarder.
  std::function<Result<void>(Manager&, const Context&, const std::string& doh,
                             const std::vector<std::string>& ips)>
      startDNS;
  std::function<std::vector<std::string>(const std::vector<std::string>& bypass)> bypassMatchers;
  std::function<void()> removeNRPT;
  std::function<void(const std::string& adapter)> clearAdapter;
  std::function<std::string()> defaultInterface;
  // Whether an adapter of this friendly name exists now (a failed lookup: no).
  std::function<bool(const std::string& name)> adapterExists;
  std::function<Result<void>(std::string_view kind, std::string_view value, int64_t expires,
                             std::string_view sig, int64_t nowUnix)>
      verifySigned;
  std::function<int64_t()> nowUnix;  // wall clock, whole Unix seconds
  Duration networkPollInterval = std::chrono::seconds(5);
};

// The production wiring of the hooks. Steps whose subsystem is not part of
// this build fail with a message for the user (startCore, startDNS) or do
// nothing (removeNRPT, clearAdapter); defaultInterface is empty and no adapter
// exists.
ManagerHooks defaultManagerHooks();

// Lock order: opMu (a whole bring-up or tear-down) before mu (short field
// access), never the reverse; mu is never held while waiting for a task, a
// child or the network. Every task the Manager starts is a thread it joins:
// finished ones are reaped as new ones start, and the destructor ends and
// joins the rest.
class Manager {
 public:
  // Empty hooks are filled from defaultManagerHooks().
  explicit Manager(ManagerHooks hooks = defaultManagerHooks());
  // Cancels the current attempt, ends the watchers, waits for every task and
  // tears down what is still running.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  vantik::Status Status();
  Result<void> Connect(const request& req);
  void Disconnect();
  Result<void> UpdateDoH(const std::string& doh, const std::string& sig, int64_t expires);

  // For the bring-up steps.
  std::string nextAdapter();  // alternates between the adapter names
  void setCore(std::shared_ptr<coreProc> core);
  void setDNS(std::shared_ptr<dohForwarder> dns);
  std::shared_ptr<coreProc> currentCore();
  // Starts watchCore for the child and, with a non-empty interface name,
  // watchNetwork on that interface.
  void startWatchers(std::shared_ptr<coreProc> core, const std::string& bypassInterface);

  // Waits for all watcher and bring-up tasks to end (used at engine stop and in
  // tests). Watchers end only when their child does, so call it after a
  // Disconnect; never from a Manager task.
  void joinTasks();
  // Task threads started and not yet joined (finished ones are joined as new
  // ones start).
  size_t taskCount();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The two friendly names of the tunnel adapter.
inline const std::vector<std::string>& adapterNames() {
  static const std::vector<std::string> names{"Vantik VPN", "Vantik VPN 2"};
  return names;
}

struct CoreChildOptions;

// The DNS servers of a proxied tunnel, in order.
inline const std::vector<std::string>& dnsServers() {
  static const std::vector<std::string> servers{"1.1.1.1", "8.8.8.8"};
  return servers;
}

}  // namespace vantik
