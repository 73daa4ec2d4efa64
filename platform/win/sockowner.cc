// Socket owner lookup on Windows: the owner-PID TCP and UDP tables of the
// IP Helper (looked up in iphlpapi.dll from the system directory) give the
// process id; QueryFullProcessImageNameW gives its image path.
// clang-format off
#include <winsock2.h>
#include <ws2ipdef.h>
#include <windows.h>
#include <iphlpapi.h>
// clang-format on

#include <cstring>
#include <optional>
#include <vector>

#include "base/format.h"
#include "platform/sockowner.h"
#include "platform/win/syslib.h"
#include "platform/win/wide.h"

namespace vantik::platform {

namespace {

using GetTcpFn = decltype(&::GetExtendedTcpTable);
using GetUdpFn = decltype(&::GetExtendedUdpTable);

// A whole owner table, grown until it fits.
template <class F, class TableClass>
Result<std::vector<char>> ownerTable(F get, ULONG family, TableClass kind, const char* what) {
  if (get == nullptr) return win::systemError(ERROR_PROC_NOT_FOUND);
  std::vector<char> buf(16384);
  for (int i = 0; i < 8; ++i) {
    DWORD size = static_cast<DWORD>(buf.size());
    DWORD rc = get(buf.data(), &size, FALSE, family, kind, 0);
    if (rc == NO_ERROR) return buf;
    if (rc != ERROR_INSUFFICIENT_BUFFER) {
      return Error::wrap(what, win::systemError(rc));
    }
    buf.resize(size + 4096);
  }
  return Error(format("%s: the table keeps growing", what));
}

uint16_t portOf(DWORD networkOrder) { return ntohs(static_cast<u_short>(networkOrder)); }

IPAddr v4Of(DWORD networkOrder) {
  std::array<uint8_t, 4> b;
  std::memcpy(b.data(), &networkOrder, 4);
  return IPAddr::from4(b);
}

IPAddr v6Of(const UCHAR bytes[16]) {
  std::array<uint8_t, 16> b;
  std::memcpy(b.data(), bytes, 16);
  return IPAddr::from16(b).unmap();
}

bool isUnspecified(const IPAddr& a) {
  if (a.is4()) return a.toUint32() == 0;
  for (uint8_t b : a.as16()) {
    if (b != 0) return false;
  }
  return true;
}

struct Best {
  std::optional<DWORD> pid;
  int score = 0;
  void offer(int s, DWORD p) {
    if (s > score) {
      score = s;
      pid = p;
    }
  }
};

int localScore(const IPAddr& have, const IPAddr& want) {
  if (have == want) return 2;
  return isUnspecified(have) ? 1 : 0;
}

Result<std::optional<DWORD>> findPid(SockProto proto, const IPAddr& local, uint16_t localPort,
                                     const IPAddr& remote, uint16_t remotePort) {
  static const auto getTcp = win::systemFunction<GetTcpFn>(L"iphlpapi.dll", "GetExtendedTcpTable");
  static const auto getUdp = win::systemFunction<GetUdpFn>(L"iphlpapi.dll", "GetExtendedUdpTable");
  const IPAddr wantLocal = local.unmap(), wantRemote = remote.unmap();
  Best best;
  for (ULONG family : {ULONG(AF_INET), ULONG(AF_INET6)}) {
    if (proto == SockProto::Tcp) {
      auto t = ownerTable(getTcp, family, TCP_TABLE_OWNER_PID_ALL, "GetExtendedTcpTable");
      if (!t.ok()) return t.error();
      if (family == AF_INET) {
        const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(t->data());
        for (DWORD i = 0; i < table->dwNumEntries; ++i) {
          const auto& r = table->table[i];
          if (portOf(r.dwLocalPort) != localPort || portOf(r.dwRemotePort) != remotePort ||
              v4Of(r.dwRemoteAddr) != wantRemote) {
            continue;
          }
          best.offer(localScore(v4Of(r.dwLocalAddr), wantLocal), r.dwOwningPid);
        }
      } else {
        const auto* table = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(t->data());
        for (DWORD i = 0; i < table->dwNumEntries; ++i) {
          const auto& r = table->table[i];
          if (portOf(r.dwLocalPort) != localPort || portOf(r.dwRemotePort) != remotePort ||
              v6Of(r.ucRemoteAddr) != wantRemote) {
            continue;
          }
          best.offer(localScore(v6Of(r.ucLocalAddr), wantLocal), r.dwOwningPid);
        }
      }
    } else {
      auto t = ownerTable(getUdp, family, UDP_TABLE_OWNER_PID, "GetExtendedUdpTable");
      if (!t.ok()) return t.error();
      if (family == AF_INET) {
        const auto* table = reinterpret_cast<const MIB_UDPTABLE_OWNER_PID*>(t->data());
        for (DWORD i = 0; i < table->dwNumEntries; ++i) {
          const auto& r = table->table[i];
          if (portOf(r.dwLocalPort) != localPort) continue;
          best.offer(localScore(v4Of(r.dwLocalAddr), wantLocal), r.dwOwningPid);
        }
      } else {
        const auto* table = reinterpret_cast<const MIB_UDP6TABLE_OWNER_PID*>(t->data());
        for (DWORD i = 0; i < table->dwNumEntries; ++i) {
          const auto& r = table->table[i];
          if (portOf(r.dwLocalPort) != localPort) continue;
          best.offer(localScore(v6Of(r.ucLocalAddr), wantLocal), r.dwOwningPid);
        }
      }
    }
    if (best.score == 2) break;
  }
  return best.pid;
}

}  // namespace

Result<std::string> socketOwnerPath(SockProto proto, const IPAddr& local, uint16_t localPort,
                                    const IPAddr& remote, uint16_t remotePort) {
  auto pid = findPid(proto, local, localPort, remote, remotePort);
  if (!pid.ok()) return pid.error();
  if (!*pid) {
    return Error(format("no socket has the local end %s port %d", local.toString(), localPort),
                 ErrorKind::NotFound);
  }
  win::Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, **pid));
  if (!process) return Error::wrap("OpenProcess", win::systemError(::GetLastError()));
  std::wstring path(32768, L'\0');
  DWORD size = static_cast<DWORD>(path.size());
  if (!::QueryFullProcessImageNameW(process.get(), 0, path.data(), &size)) {
    return Error::wrap("QueryFullProcessImageNameW", win::systemError(::GetLastError()));
  }
  path.resize(size);
  return win::fromWide(path);
}

bool isBypassExecutablePath(std::string_view entry) { return isWindowsExecutablePath(entry); }

}  // namespace vantik::platform
