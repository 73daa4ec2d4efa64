// Socket owner lookup on Linux: a NETLINK_SOCK_DIAG dump of the family's TCP
// or UDP sockets gives the matching socket's inode; the process whose
// /proc/PID/fd holds "socket:[inode]" owns it; /proc/PID/exe is its path.
// The kernel's NLMSG_OK macro compares a signed length with an unsigned one.
#pragma GCC diagnostic ignored "-Wsign-compare"

#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "base/format.h"
#include "platform/linux/inet4.h"
#include "platform/oserror.h"
#include "platform/sockowner.h"

namespace vantik::platform {

namespace {

using linuxdetail::Fd;

struct Wanted {
  SockProto proto;
  IPAddr local;
  uint16_t localPort;
  IPAddr remote;
  uint16_t remotePort;
};

// The address of one end of a diag entry, in the family's form.
IPAddr endAddr(uint8_t family, const __be32 words[4]) {
  if (family == AF_INET) {
    std::array<uint8_t, 4> b;
    std::memcpy(b.data(), words, 4);
    return IPAddr::from4(b);
  }
  std::array<uint8_t, 16> b;
  std::memcpy(b.data(), words, 16);
  return IPAddr::from16(b);
}

bool isUnspecified(const IPAddr& a) {
  if (a.is4()) return a.toUint32() == 0;
  for (uint8_t b : a.as16()) {
    if (b != 0) return false;
  }
  return true;
}

// How well an entry matches: 2 exact, 1 through a wildcard local address, 0 not.
int score(const inet_diag_msg& m, const Wanted& w) {
  IPAddr local = endAddr(m.idiag_family, m.id.idiag_src).unmap();
  IPAddr remote = endAddr(m.idiag_family, m.id.idiag_dst).unmap();
  if (ntohs(m.id.idiag_sport) != w.localPort) return 0;
  if (w.proto == SockProto::Tcp) {
    if (ntohs(m.id.idiag_dport) != w.remotePort || remote != w.remote.unmap()) return 0;
  } else if (m.id.idiag_dport != 0 &&
             (ntohs(m.id.idiag_dport) != w.remotePort || remote != w.remote.unmap())) {
    return 0;  // a connected UDP socket to somewhere else
  }
  if (local == w.local.unmap()) return 2;
  return isUnspecified(local) ? 1 : 0;
}

// Dumps one family's sockets of the protocol; the inode of the best match.
Result<std::optional<uint32_t>> findInode(uint8_t family, const Wanted& w) {
  int s = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (s < 0) return osError("socket diagnostics", errno);
  Fd fd(s);
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof(msg);
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  msg.req.sdiag_family = family;
  msg.req.sdiag_protocol = w.proto == SockProto::Tcp ? IPPROTO_TCP : IPPROTO_UDP;
  msg.req.idiag_states = ~0u;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(s, &msg, sizeof(msg), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) < 0) {
    return osError("socket diagnostics", errno);
  }
  std::optional<uint32_t> best;
  int bestScore = 0;
  alignas(nlmsghdr) char buf[32768];
  for (;;) {
    ssize_t n = ::recv(s, buf, sizeof(buf), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return osError("socket diagnostics", errno);
    }
    int len = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_type == NLMSG_DONE) return best;
      if (h->nlmsg_type == NLMSG_ERROR) {
        auto* e = static_cast<nlmsgerr*>(NLMSG_DATA(h));
        return osError("socket diagnostics", -e->error);
      }
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
      const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      int sc = score(*m, w);
      if (sc > bestScore && m->idiag_inode != 0) {
        bestScore = sc;
        best = m->idiag_inode;
      }
    }
    if (n == 0) return best;
  }
}

// The process holding socket:[inode]; its executable's path.
Result<std::string> ownerOfInode(uint32_t inode) {
  const std::string target = format("socket:[%d]", inode);
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return osError("read /proc", errno);
  std::optional<std::string> pid;
  while (!pid) {
    dirent* e = ::readdir(proc);
    if (e == nullptr) break;
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    std::string fdDir = std::string("/proc/") + e->d_name + "/fd";
    DIR* fds = ::opendir(fdDir.c_str());
    if (fds == nullptr) continue;  // gone, or not ours to read
    while (dirent* f = ::readdir(fds)) {
      char link[64];
      std::string path = fdDir + "/" + f->d_name;
      ssize_t n = ::readlink(path.c_str(), link, sizeof(link));
      if (n > 0 && std::string_view(link, static_cast<size_t>(n)) == target) {
        pid = e->d_name;
        break;
      }
    }
    ::closedir(fds);
  }
  ::closedir(proc);
  if (!pid) return Error(format("no process holds %s", target), ErrorKind::NotFound);
  std::string exe = "/proc/" + *pid + "/exe";
  std::string path(4096, '\0');
  ssize_t n = ::readlink(exe.c_str(), path.data(), path.size());
  if (n < 0) return osError("read " + exe, errno);
  path.resize(static_cast<size_t>(n));
  return path;
}

}  // namespace

Result<std::string> socketOwnerPath(SockProto proto, const IPAddr& local, uint16_t localPort,
                                    const IPAddr& remote, uint16_t remotePort) {
  Wanted w{proto, local, localPort, remote, remotePort};
  std::optional<uint32_t> inode;
  // An IPv4 end may belong to an IPv4 socket or to a dual-stack IPv6 one.
  const bool v4 = local.unmap().is4();
  for (uint8_t family : {uint8_t(v4 ? AF_INET : AF_INET6), uint8_t(AF_INET6)}) {
    auto r = findInode(family, w);
    if (!r.ok()) return r.error();
    inode = *r;
    if (inode || !v4) break;
  }
  if (!inode) {
    return Error(format("no socket has the local end %s port %d", local.toString(), localPort),
                 ErrorKind::NotFound);
  }
  return ownerOfInode(*inode);
}

bool isBypassExecutablePath(std::string_view entry) { return isPosixExecutablePath(entry); }

}  // namespace vantik::platform
