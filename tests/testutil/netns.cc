#include "tests/testutil/netns.h"

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "base/format.h"
#include "platform/netns.h"
#include "tests/testutil/shell.h"

namespace vantik::testutil {

namespace fs = std::filesystem;

std::string enterTestNamespaces(const NamespaceOptions& o) {
  if (::geteuid() != 0) return "needs root (private network namespace)";
  for (const auto& tool : o.tools) {
    if (!have(tool)) return "needs " + tool + " (scripts/setup.sh installs it)";
  }
  if (o.needTun && !fs::exists("/dev/net/tun")) return "needs /dev/net/tun";
  if (auto r = platform::enterPrivateNetworkNamespace(); !r) {
    return "no private network namespace: " + r.error().message();
  }
  if (o.mounts) {
    if (auto r = platform::enterPrivateMountNamespace(); !r) {
      return "no private mount namespace: " + r.error().message();
    }
    if (o.tmpfsRun && ::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) {
      return std::string("mounting a tmpfs over /run: ") + std::strerror(errno);
    }
    if (o.tmpfsRegistry) {
      // /var/lib/vantik when it exists; otherwise a tmpfs over /var/lib holds
      // it, so that nothing is made on the system's disk.
      const std::string lib = fs::exists("/var/lib/vantik") ? "/var/lib/vantik" : "/var/lib";
      if (::mount("tmpfs", lib.c_str(), "tmpfs", 0, "mode=0755") != 0) {
        return "mounting a tmpfs over " + lib + ": " + std::strerror(errno);
      }
      std::error_code ec;
      fs::create_directories("/var/lib/vantik", ec);
      if (ec) return "cannot make /var/lib/vantik: " + ec.message();
    }
  }
  if (o.loopbackUp) {
    if (Ran r = run("ip link set lo up"); r.status != 0) return "bringing lo up: " + r.out;
  }
  return "";
}

std::string addUplink(const std::string& dev, const std::string& peer, const std::string& address,
                      const std::string& gateway) {
  Ran r = run(format(
      "ip link add %s type veth peer name %s && ip addr add %s dev %s && ip link set %s up && "
      "ip link set %s up && ip route add default via %s dev %s",
      dev, peer, address, dev, dev, peer, gateway, dev));
  return r.status == 0 ? "" : r.out.empty() ? "ip failed" : r.out;
}

std::string trustOnly(const std::string& caFile, bool tmpfsOverFolder) {
  const char* bundle = "/etc/ssl/certs/ca-certificates.crt";
  if (tmpfsOverFolder) {
    // Works whether or not the system has a bundle.
    if (::mount("tmpfs", "/etc/ssl/certs", "tmpfs", 0, "mode=0755") != 0) {
      return std::string("mounting over /etc/ssl/certs: ") + std::strerror(errno);
    }
    std::error_code ec;
    fs::copy_file(caFile, bundle, ec);
    return ec ? "cannot write the test CA bundle: " + ec.message() : "";
  }
  if (::mount(caFile.c_str(), bundle, nullptr, MS_BIND, nullptr) != 0) {
    return std::string("bind-mounting the CA bundle: ") + std::strerror(errno);
  }
  return "";
}

std::string resolveThrough(const std::string& server, const std::string& scratchDir) {
  const fs::path file = fs::path(scratchDir) / "resolv.conf";
  const std::string text = "nameserver " + server + "\n";
  std::ofstream(file) << text;
  // resolv.conf may be a link into the old /run; then the file is made where
  // it points.
  char target[PATH_MAX];
  if (::realpath("/etc/resolv.conf", target) != nullptr) {
    if (::mount(file.c_str(), target, nullptr, MS_BIND, nullptr) != 0) {
      return std::string("bind-mounting resolv.conf: ") + std::strerror(errno);
    }
    return "";
  }
  std::error_code ec;
  fs::path link = fs::read_symlink("/etc/resolv.conf", ec);
  if (!ec && link.is_absolute() && link.string().starts_with("/run/")) {
    fs::create_directories(link.parent_path(), ec);
    std::ofstream(link) << text;
  }
  return "";
}

}  // namespace vantik::testutil
