// TUN adapters on /dev/net/tun.
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <unordered_map>

#include "base/threadsafety.h"
#include "platform/deadline.h"
#include "platform/linux/rtnl.h"
#include "platform/tun.h"
#include "platform/wakeguard.h"

namespace vantik::platform {
namespace {

constexpr const char* kTunDevice = "/dev/net/tun";
// Longest friendly name kept as an interface alias (IFALIASZ less the NUL).
constexpr size_t kMaxFriendlyName = 255;
// The transmit queue of a created device, in packets: the stack's windows of
// several MiB overflow the default 500 and the kernel then drops packets.
constexpr uint32_t kTxQueueLen = 10000;

Error noMoreItems() { return Error("no packet waiting", ErrorKind::Empty); }

Error closedError() { return Error("the session has ended", ErrorKind::Closed); }

// The kernel name of the adapter with this friendly name.
std::string kernelName(std::string_view friendlyName) {
  uint32_t h = 2166136261u;
  for (unsigned char c : friendlyName) {
    h ^= c;
    h *= 16777619u;
  }
  char name[IF_NAMESIZE];
  std::snprintf(name, sizeof(name), "vantik%08x", h);
  return name;
}

// The virtio-net header (VIRTIO 1.x, legacy layout without buffer count)
// before each packet of an offload session, in the machine's byte order
// (<linux/virtio_net.h> does not compile as C++: a field is named `class`).
struct VnetHdr {
  uint8_t flags;
  uint8_t gso_type;
  uint16_t hdr_len;      // IP and TCP headers
  uint16_t gso_size;     // payload bytes per segment
  uint16_t csum_start;   // where checksumming starts
  uint16_t csum_offset;  // where the checksum goes, from csum_start
};
constexpr uint8_t kVnetNeedsCsum = 1, kVnetDataValid = 2;
constexpr uint8_t kVnetGsoNone = 0, kVnetGsoTcp4 = 1, kVnetGsoTcp6 = 4;
constexpr size_t kVnetHdr = sizeof(VnetHdr);
static_assert(kVnetHdr == 10);
// What an offload session takes from the kernel: partial checksums and TCP
// super-segments of both families (no ECN variant, no UDP segmentation).
constexpr unsigned kOffloads = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;

// A queue of a device: its descriptor, and whether its packets carry a
// virtio-net header.
struct Queue {
  int fd;
  bool vnet;
};

// Opens /dev/net/tun and attaches it to the device ifname as one of its
// queues; with exclusive, only a new device is made. Devices are made with
// several queues, so that the adapter's handle and a session each hold one,
// and with virtio-net headers: a device's flags are fixed by its first queue,
// so a later queue cannot choose them. The header goes with every packet of a
// queue of such a device; with offload the device also offloads checksums and
// TCP segmentation, without, offloads an earlier session left are turned off.
// Offload on a device without headers (made elsewhere) is EINVAL.
Result<Queue> attach(const std::string& ifname, bool exclusive, bool offload = false) {
  int fd = ::open(kTunDevice, O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return rtnl::sysError(errno);
  ifreq ifr{};
  std::memcpy(ifr.ifr_name, ifname.c_str(), std::min(ifname.size(), size_t{IFNAMSIZ - 1}));
  ifr.ifr_flags = static_cast<short>(IFF_TUN | IFF_NO_PI | IFF_MULTI_QUEUE | IFF_VNET_HDR |
                                     (exclusive ? IFF_TUN_EXCL : 0));
  if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
    int err = errno;
    ::close(fd);
    return rtnl::sysError(exclusive && err == EBUSY ? EEXIST : err);
  }
  ifreq got{};
  if (::ioctl(fd, TUNGETIFF, &got) != 0) {
    int err = errno;
    ::close(fd);
    return rtnl::sysError(err);
  }
  const bool vnet = (got.ifr_flags & IFF_VNET_HDR) != 0;
  int hdr = static_cast<int>(kVnetHdr);
  unsigned long offloads = offload ? kOffloads : 0ul;
  if (vnet &&
      (::ioctl(fd, TUNSETVNETHDRSZ, &hdr) != 0 || ::ioctl(fd, TUNSETOFFLOAD, offloads) != 0)) {
    int err = errno;
    ::close(fd);
    return rtnl::sysError(err);
  }
  if (!vnet && offload) {
    ::close(fd);
    return rtnl::sysError(EINVAL);
  }
  return Queue{fd, vnet};
}

// The offsets of a packet's transport header and of its checksum field; false
// for a packet that is not whole TCP or UDP over IPv4 or IPv6 (no extension
// headers).
bool transportOf(std::span<const uint8_t> p, size_t& start, size_t& field, bool& tcp, bool& v6) {
  if (p.size() < 20) return false;
  uint8_t proto;
  if ((p[0] >> 4) == 4) {
    start = (p[0] & 0x0f) * 4u;
    proto = p[9];
    v6 = false;
  } else if ((p[0] >> 4) == 6 && p.size() >= 40) {
    start = 40;
    proto = p[6];
    v6 = true;
  } else {
    return false;
  }
  tcp = proto == IPPROTO_TCP;
  if (!tcp && proto != IPPROTO_UDP) return false;
  field = tcp ? 16 : 6;
  return p.size() >= start + (tcp ? 20 : 8);
}

// Sets the link up and, when given, its alias and transmit queue length.
Result<void> linkUp(uint32_t index, const std::string* alias, uint32_t txQueueLen = 0) {
  ifinfomsg ifi{};
  ifi.ifi_family = AF_UNSPEC;
  ifi.ifi_index = static_cast<int>(index);
  ifi.ifi_flags = IFF_UP;
  ifi.ifi_change = IFF_UP;
  rtnl::Request req(RTM_NEWLINK, 0, ifi);
  if (alias != nullptr) req.putString(IFLA_IFALIAS, *alias);
  if (txQueueLen != 0) req.putU32(IFLA_TXQLEN, txQueueLen);
  return rtnl::exec(req);
}

Result<void> deleteLink(uint32_t index) {
  ifinfomsg ifi{};
  ifi.ifi_family = AF_UNSPEC;
  ifi.ifi_index = static_cast<int>(index);
  rtnl::Request req(RTM_DELLINK, 0, ifi);
  return rtnl::exec(req);
}

// The index of the interface ifname, 0 when there is none.
uint32_t indexOf(const std::string& ifname) { return ::if_nametoindex(ifname.c_str()); }

// The eventfd that wakes a wait when its context ends.
struct EventFdCalls {
  using Native = int;
  static constexpr int kNone = -1;
  static void signal(int fd) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof(one));
  }
  static void release(int fd) { ::close(fd); }
};
using Waker = WakeGuard<EventFdCalls>;

void drain(int fd) {
  uint64_t count;
  [[maybe_unused]] ssize_t n = ::read(fd, &count, sizeof(count));
}

// The devices (by index) that have a session in this process. A device has
// several queues, so the kernel would let a second session attach: one
// session per adapter is kept here instead.
class SessionClaims {
 public:
  static bool claim(uint32_t index) {
    MutexLock lock(mu_);
    return held_.insert(index).second;
  }
  static void release(uint32_t index) {
    MutexLock lock(mu_);
    held_.erase(index);
  }

 private:
  static inline Mutex mu_;
  static inline std::set<uint32_t> held_ GUARDED_BY(mu_);
};

class Session final : public TunSession {
 public:
  Session(Queue q, int wake, size_t capacity, uint32_t claimed, bool offload)
      : claimed_(claimed),
        fd_(q.fd),
        vnet_(q.vnet),
        offload_(offload),
        wake_(std::make_shared<Waker>(wake)),
        capacity_(capacity),
        // Left uninitialized: only the pages packets reach become resident.
        direct_(new uint8_t[tunMaxPacketSize]),
        sendDirect_(new uint8_t[tunMaxPacketSize]),
        scratch_(new uint8_t[tunMaxPacketSize]) {}
  ~Session() override { end(); }

  NativeWaitHandle readWaitHandle() const override { return fd_; }
  bool segmentOffload() const override { return offload_; }
  TunOffload receivedOffload() const override { return outOffload_; }

  Result<std::span<const uint8_t>> receivePacket() override {
    if (fd_ < 0) return closedError();
    if (pending_ == 0 && !directOut_) {
      // The usual case (each packet released before the next is taken): the
      // packet is handed out from the read buffer itself, with no copy.
      auto n = readPacket(direct_.get());
      if (!n) return n.error();
      MutexLock lock(mu_);
      if (received_ + *n > capacity_) {
        std::memcpy(scratch_.get(), direct_.get(), *n);
        pending_ = *n;
        pendingOffload_ = readOffload_;
        return noMoreItems();
      }
      outOffload_ = readOffload_;
      directOut_ = true;
      received_ += *n;
      return std::span<const uint8_t>(direct_.get(), *n);
    }
    if (pending_ == 0) {
      auto n = readPacket(scratch_.get());
      if (!n) return n.error();
      pending_ = *n;
      pendingOffload_ = readOffload_;
    }
    MutexLock lock(mu_);
    // A packet that does not fit beside the unreleased ones waits for room.
    if (received_ + pending_ > capacity_) return noMoreItems();
    auto buf = std::make_unique<uint8_t[]>(pending_);
    std::memcpy(buf.get(), scratch_.get(), pending_);
    std::span<const uint8_t> out(buf.get(), pending_);
    received_ += pending_;
    pending_ = 0;
    outOffload_ = pendingOffload_;
    receivedBufs_.emplace(out.data(), Held{std::move(buf), out.size()});
    return out;
  }

  void releaseReceivePacket(std::span<const uint8_t> packet) override {
    MutexLock lock(mu_);
    if (directOut_ && packet.data() == direct_.get()) {
      directOut_ = false;
      received_ -= packet.size();
      return;
    }
    if (auto it = receivedBufs_.find(packet.data()); it != receivedBufs_.end()) {
      received_ -= it->second.size;
      receivedBufs_.erase(it);
    }
  }

  bool waitReadable(const Context& ctx, Duration limit) override {
    if (fd_ < 0) return false;
    uint64_t token = ctx.done().subscribe([w = wake_] { w->wake(); });
    const TimePoint deadline = Clock::now() + std::min(limit, Duration(std::chrono::hours(24)));
    bool readable = false;
    for (;;) {
      const int64_t left = millisUntil(deadline, 3600 * 1000);
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_->native(), POLLIN, 0}};
      int n = ::poll(fds, 2, static_cast<int>(left));
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) {
        readable = (fds[0].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
        if (fds[1].revents & POLLIN) drain(wake_->native());
        if (readable || ctx.cancelled()) break;
        continue;  // a stale wake-up from an earlier wait
      }
      if (n < 0 || Clock::now() >= deadline) break;
    }
    ctx.done().unsubscribe(token);
    return readable;
  }

  Result<std::span<uint8_t>> allocateSendPacket(size_t size) override {
    if (size == 0 || size > tunMaxPacketSize) return rtnl::sysError(EINVAL);
    MutexLock lock(mu_);
    if (fd_ < 0) return closedError();
    if (sent_ + size > capacity_) {
      return Error("no room in the send ring", ErrorKind::Full);
    }
    if (!sendDirectOut_) {
      // The usual case (each packet sent before the next is allocated): one
      // buffer serves every packet, with no allocation.
      sendDirectOut_ = true;
      sent_ += size;
      return std::span<uint8_t>(sendDirect_.get(), size);
    }
    auto buf = std::make_unique<uint8_t[]>(size);
    std::span<uint8_t> out(buf.get(), size);
    sent_ += size;
    sendBufs_.emplace(out.data(), Held{std::move(buf), out.size()});
    return out;
  }

  void sendPacket(std::span<uint8_t> packet) override { sendOffloadPacket(packet, {}); }

  void sendOffloadPacket(std::span<uint8_t> packet, const TunOffload& offload) override {
    std::span<const uint8_t> whole = packet;
    writeOut({&whole, 1}, offload);
    giveBack(packet);
  }

  // Nothing is held: the packet goes to the device from the caller's memory.
  void sendOffloadCopy(std::span<const uint8_t> packet, const TunOffload& offload) override {
    if (packet.empty() || packet.size() > tunMaxPacketSize) return;
    writeOut({&packet, 1}, offload);
  }

  void sendOffloadParts(PacketParts parts, const TunOffload& offload) override {
    size_t size = 0;
    for (auto part : parts) size += part.size();
    if (parts.empty() || parts[0].empty() || size > tunMaxPacketSize) return;
    if (parts.size() > kMaxParts) return TunSession::sendOffloadParts(parts, offload);
    writeOut(parts, offload);
  }

  void end() override {
    MutexLock lock(mu_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (claimed_ != 0) SessionClaims::release(claimed_);
    claimed_ = 0;
    wake_->close();
    directOut_ = false;
    sendDirectOut_ = false;
    receivedBufs_.clear();
    sendBufs_.clear();
    received_ = sent_ = 0;
  }

 private:
  // The most parts of one packet written at once.
  static constexpr size_t kMaxParts = 64;

  // Writes one packet, given in parts (the first holds its headers), to the
  // device, with a virtio-net header when the session has offloads.
  void writeOut(PacketParts parts, const TunOffload& offload) {
    if (fd_ < 0 || parts.size() > kMaxParts) return;
    iovec iov[kMaxParts + 1];
    size_t count = 0, size = 0;
    VnetHdr hdr{};
    if (vnet_) iov[count++] = {&hdr, kVnetHdr};
    for (auto part : parts) {
      iov[count++] = {const_cast<uint8_t*>(part.data()), part.size()};
      size += part.size();
    }
    const std::span<const uint8_t> head = parts[0];
    size_t start, field;
    bool tcp, v6;
    if (vnet_ && (offload.checksumPartial || offload.segmentSize != 0) &&
        transportOf(head, start, field, tcp, v6)) {
      hdr.flags = kVnetNeedsCsum;
      hdr.csum_start = static_cast<uint16_t>(start);
      hdr.csum_offset = static_cast<uint16_t>(field);
      const size_t headers = start + (tcp ? (head[start + 12] >> 4) * 4u : 8);
      // Only a packet with more than one segment of payload is cut.
      if (tcp && offload.segmentSize != 0 && size > headers + offload.segmentSize) {
        hdr.gso_type = v6 ? kVnetGsoTcp6 : kVnetGsoTcp4;
        hdr.gso_size = offload.segmentSize;
        hdr.hdr_len = static_cast<uint16_t>(headers);
      }
    }
    ssize_t n;
    do {
      n = ::writev(fd_, iov, static_cast<int>(count));
    } while (n < 0 && errno == EINTR);
  }

  // Gives the room of a packet sent from the ring back.
  void giveBack(std::span<uint8_t> packet) {
    MutexLock lock(mu_);
    if (sendDirectOut_ && packet.data() == sendDirect_.get()) {
      sendDirectOut_ = false;
      sent_ -= packet.size();
      return;
    }
    if (auto it = sendBufs_.find(packet.data()); it != sendBufs_.end()) {
      sent_ -= it->second.size;
      sendBufs_.erase(it);
    }
  }

  // One packet from the device into `into` (tunMaxPacketSize bytes): its
  // length, ErrorKind::Empty when none is waiting.
  // With offloads, its facts go to readOffload_.
  Result<size_t> readPacket(uint8_t* into) {
    ssize_t n;
    VnetHdr hdr{};
    iovec iov[2] = {{&hdr, kVnetHdr}, {into, tunMaxPacketSize}};
    do {
      n = vnet_ ? ::readv(fd_, iov, 2) : ::read(fd_, into, tunMaxPacketSize);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return noMoreItems();
      return rtnl::sysError(errno);
    }
    if (vnet_) {
      if (static_cast<size_t>(n) <= kVnetHdr) return noMoreItems();
      n -= static_cast<ssize_t>(kVnetHdr);
      readOffload_.checksumPartial = (hdr.flags & (kVnetNeedsCsum | kVnetDataValid)) != 0;
      readOffload_.segmentSize = hdr.gso_type != kVnetGsoNone ? hdr.gso_size : 0;
    }
    if (n == 0) return noMoreItems();
    return static_cast<size_t>(n);
  }

  uint32_t claimed_;  // the device index claimed in SessionClaims, 0 once released
  int fd_;
  const bool vnet_;            // packets carry virtio-net headers
  const bool offload_;         // the device offloads checksums and TCP segmentation
  TunOffload readOffload_;     // of the packet readPacket read last
  TunOffload pendingOffload_;  // of the packet in scratch_
  TunOffload outOffload_;      // of the packet receivePacket returned last
  std::shared_ptr<Waker> wake_;
  const size_t capacity_;
  std::unique_ptr<uint8_t[]> direct_;      // read buffer handed out as the packet itself
  bool directOut_ = false;                 // direct_ holds a packet not yet released
  std::unique_ptr<uint8_t[]> sendDirect_;  // the send room while no other is out
  bool sendDirectOut_ = false;             // sendDirect_ allocated, not yet sent
  std::unique_ptr<uint8_t[]> scratch_;     // read buffer of packets that are copied out
  size_t pending_ = 0;                     // bytes in scratch_ not yet handed out
  Mutex mu_;  // the buffers and counts below; end() closes the descriptor under it
  struct Held {
    std::unique_ptr<uint8_t[]> data;
    size_t size;
  };
  std::unordered_map<const uint8_t*, Held> receivedBufs_
      GUARDED_BY(mu_);                                                 // handed out, not released
  std::unordered_map<const uint8_t*, Held> sendBufs_ GUARDED_BY(mu_);  // allocated, not sent
  size_t received_ GUARDED_BY(mu_) = 0;
  size_t sent_ GUARDED_BY(mu_) = 0;
};

class Adapter final : public TunAdapter {
 public:
  // keep: for a created adapter, the detached queue that keeps the device in
  // being for as long as this handle (or the process) lives.
  Adapter(std::string name, std::string ifname, uint32_t index, bool created, int keep = -1)
      : name_(std::move(name)),
        ifname_(std::move(ifname)),
        index_(index),
        created_(created),
        keep_(keep) {}
  ~Adapter() override { close(); }

  const std::string& name() const override { return name_; }
  NetLuid luid() const override { return NetLuid{index_}; }

  Result<std::unique_ptr<TunSession>> startSession(size_t capacity) override {
    return start(capacity, false);
  }
  Result<std::unique_ptr<TunSession>> startOffloadSession(size_t capacity) override {
    auto s = start(capacity, true);
    // A kernel without these offloads: a plain session.
    if (!s && (s.error().nativeCode() == EINVAL || s.error().nativeCode() == ENOTTY)) {
      return start(capacity, false);
    }
    return s;
  }

  void close() override {
    if (closed_) return;
    closed_ = true;
    if (!created_) return;
    // Delete only the device this handle made, never one that took its place.
    char name[IF_NAMESIZE] = {};
    if (::if_indextoname(index_, name) != nullptr && ifname_ == name) {
      [[maybe_unused]] auto r = deleteLink(index_);
    }
    if (keep_ >= 0) ::close(keep_);
    keep_ = -1;
  }

 private:
  Result<std::unique_ptr<TunSession>> start(size_t capacity, bool offload) {
    if (closed_) return Error("the adapter is closed", ErrorKind::Closed);
    if (capacity < tunMinRingCapacity || capacity > tunMaxRingCapacity ||
        (capacity & (capacity - 1)) != 0) {
      return rtnl::sysError(EINVAL);
    }
    if (indexOf(ifname_) != index_) return rtnl::sysError(ENODEV);
    if (!SessionClaims::claim(index_)) return rtnl::sysError(EBUSY);
    auto q = attach(ifname_, false, offload);
    if (!q) {
      SessionClaims::release(index_);
      return q.error();
    }
    // The device may have gone between the check and the attach, and the
    // attach then made a new one of that name: that is not this adapter.
    if (indexOf(ifname_) != index_) {
      ::close(q->fd);
      SessionClaims::release(index_);
      return rtnl::sysError(ENODEV);
    }
    int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
      int err = errno;
      ::close(q->fd);
      SessionClaims::release(index_);
      return rtnl::sysError(err);
    }
    if (auto r = linkUp(index_, nullptr); !r) {
      ::close(q->fd);
      ::close(wake);
      SessionClaims::release(index_);
      return r.error();
    }
    return std::unique_ptr<TunSession>(
        std::make_unique<Session>(*q, wake, capacity, index_, offload));
  }

 private:
  std::string name_;
  std::string ifname_;
  uint32_t index_;
  bool created_;
  int keep_;
  bool closed_ = false;
};

bool validName(std::string_view name) {
  return !name.empty() && name.size() <= kMaxFriendlyName &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace

Result<std::unique_ptr<TunAdapter>> createTunAdapter(std::string_view name,
                                                     std::string_view /*tunnelType*/,
                                                     const Guid& /*requestedGuid*/) {
  if (!validName(name)) return rtnl::sysError(EINVAL);
  std::string friendly(name);
  std::string ifname = kernelName(name);
  auto q = attach(ifname, true);
  if (!q) return q.error();
  // Not persistent: the device lives while a queue of it is open, so it goes
  // with the process that made it, however that process ends. The adapter's
  // own queue is detached and takes no packets; sessions attach their own.
  ifreq ifr{};
  ifr.ifr_flags = IFF_DETACH_QUEUE;
  int err = 0;
  if (::ioctl(q->fd, TUNSETQUEUE, &ifr) != 0) err = errno;
  uint32_t index = indexOf(ifname);
  if (err != 0 || index == 0) {
    ::close(q->fd);  // gone with the descriptor
    return rtnl::sysError(err != 0 ? err : ENODEV);
  }
  if (auto r = linkUp(index, &friendly, kTxQueueLen); !r) {
    ::close(q->fd);
    return r.error();
  }
  return std::unique_ptr<TunAdapter>(
      std::make_unique<Adapter>(std::move(friendly), std::move(ifname), index, true, q->fd));
}

Result<std::unique_ptr<TunAdapter>> openTunAdapter(std::string_view name) {
  if (!validName(name)) return rtnl::sysError(EINVAL);
  auto list = getAdaptersAddresses();
  if (!list) return list.error();
  for (const AdapterAddresses& a : *list) {
    if (a.FriendlyName != name) continue;
    char ifname[IF_NAMESIZE] = {};
    if (::if_indextoname(a.IfIndex, ifname) == nullptr) break;
    return std::unique_ptr<TunAdapter>(
        std::make_unique<Adapter>(std::string(name), ifname, a.IfIndex, false));
  }
  return rtnl::sysError(ENODEV);
}

}  // namespace vantik::platform
