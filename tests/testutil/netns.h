// The private world of a test that changes the network: a network namespace
// of its own and, where asked, a mount namespace whose tmpfs mounts keep the
// engine's socket, registry and trust store apart from the machine's. Call
// enterTestNamespaces from main() before any thread starts, so that every
// thread and child lives there. Linux only.
//
// Topologies of more than one namespace (a machine behind a router, an
// internet with servers) are built beside this one: each is a named network
// namespace made with iproute2 (`ip netns add`) and joined by veth pairs;
// addUplink below is the machine's side of such a link.
#pragma once

#include <string>
#include <vector>

namespace vantik::testutil {

struct NamespaceOptions {
  bool mounts = false;             // a private mount namespace as well
  bool tmpfsRun = false;           // with mounts: a tmpfs over /run (the control socket)
  bool tmpfsRegistry = false;      // with mounts: a tmpfs holding /var/lib/vantik
  bool loopbackUp = false;         // lo brought up
  bool needTun = false;            // skip without /dev/net/tun
  std::vector<std::string> tools;  // programs the test needs ("ip", "dnsdist", ...)
};

// Empty when the namespaces are ready; otherwise why the tests must be
// skipped (not root, a tool missing, a namespace refused).
std::string enterTestNamespaces(const NamespaceOptions& o);

// A veth pair dev/peer as the machine's physical adapter: dev gets address
// ("192.168.1.2/24"), both ends come up, and a default route goes via
// gateway through dev. Empty on success, else the failing command's output.
std::string addUplink(const std::string& dev, const std::string& peer, const std::string& address,
                      const std::string& gateway);

// Gives the trust store a bundle that holds only the certificates of
// caFile: the system bundle file is replaced by it (bind mount) or, where
// asked, a tmpfs over the certificates folder holds it. Needs the private
// mount namespace. Empty on success, else why not.
std::string trustOnly(const std::string& caFile, bool tmpfsOverFolder = false);

// Makes the system resolver (resolv.conf) ask only server. Needs the private
// mount namespace; scratchDir holds the file. Empty on success, else why not.
std::string resolveThrough(const std::string& server, const std::string& scratchDir);

}  // namespace vantik::testutil
