// Small socket steps of the test peers that live in a network namespace of
// the test internet (faultproxy.h, streampeer.h). Linux only.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>

namespace vantik::testutil {

// Joins the named network namespace (under /run/netns; empty: stays) on the
// calling thread; empty on success, else why not.
std::string joinNamespace(const std::string& netns);
// An IPv4 socket address.
sockaddr_in ipv4(const std::string& addr, uint16_t port);
// A non-blocking listening TCP socket on addr:port; -1 on failure (errno).
int listenOn(const std::string& addr, uint16_t port);
// Closes fd (when valid) with FIN, or with RST (SO_LINGER 0).
void closeFd(int fd);
void closeWithReset(int fd);
// Signals an eventfd, and takes its count.
void wake(int efd);
void drainWake(int efd);

}  // namespace vantik::testutil
