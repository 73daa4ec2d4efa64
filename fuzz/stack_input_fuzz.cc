// The tunnel inbound's stack on packets from the device: the input is a
// sequence of packets (two length bytes, then the packet), fed in order to one
// Stack with a cap of four flows, with the timers run now and then. Accepted
// TCP flows are read and answered, UDP flows echoed. Every packet the stack
// emits must be a whole IPv4 packet (valid header checksum, its total length)
// or IPv6 packet (its payload length) within the MTU; flows never exceed the
// cap and carry addresses of one family.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "proxycore/stack/stack.h"

using namespace vantik;
using namespace vantik::proxycore;

namespace {

constexpr uint16_t kMtu = 1500;
constexpr size_t kMaxFlows = 4;

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

void checkEmitted(std::span<const uint8_t> pkt) {
  if (pkt.empty() || pkt.size() > kMtu) std::abort();
  if ((pkt[0] >> 4) == 4) {
    if (pkt.size() < 20 || be16(&pkt[2]) != pkt.size()) std::abort();
    const size_t hlen = (pkt[0] & 0x0f) * 4u;
    if (hlen < 20 || hlen > pkt.size()) std::abort();
    uint32_t sum = 0;
    for (size_t i = 0; i < hlen; i += 2) sum += be16(&pkt[i]);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    if (sum != 0xffff) std::abort();
  } else if ((pkt[0] >> 4) == 6) {
    if (pkt.size() < 40 || be16(&pkt[4]) + 40u != pkt.size()) std::abort();
  } else {
    std::abort();
  }
}

void checkInfo(const FlowInfo& f) {
  if (f.source.addr.is4() != f.destination.addr.is4()) std::abort();
}

struct Acceptor final : FlowAcceptor {
  void onTcpFlow(std::unique_ptr<TcpFlow> flow) override {
    checkInfo(flow->info());
    tcp.push_back(std::move(flow));
  }
  void onUdpFlow(std::unique_ptr<UdpFlow> flow) override {
    checkInfo(flow->info());
    udp.push_back(std::move(flow));
  }
  void serve() {
    uint8_t buf[2048];
    for (auto& f : tcp) {
      auto n = f->read(buf);
      if (n && *n > 0) (void)f->write(std::span<const uint8_t>(buf, *n));
    }
    for (auto& f : udp) {
      size_t n = f->receive(buf);
      if (n > 0) (void)f->send(std::span<const uint8_t>(buf, n));
    }
  }
  std::vector<std::unique_ptr<TcpFlow>> tcp;
  std::vector<std::unique_ptr<UdpFlow>> udp;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Acceptor acceptor;
  StackOptions options;
  options.mtu = kMtu;
  options.maxFlows = kMaxFlows;
  options.ackBatch = 4;
  auto made = Stack::create(options, acceptor, [](std::span<const uint8_t> p) { checkEmitted(p); });
  if (!made) std::abort();
  Stack& stack = **made;
  TimePoint now = Clock::now();
  size_t at = 0, count = 0;
  while (at + 2 <= size) {
    size_t len = be16(data + at);
    at += 2;
    if (len > size - at) len = size - at;
    stack.input(std::span<const uint8_t>(data + at, len), now);
    at += len;
    if (++count % 3 == 0) {
      stack.flush();
      acceptor.serve();
      now += std::chrono::milliseconds(250);
      stack.poll(now);
    }
    if (stack.tcpFlowCount() + stack.udpFlowCount() > kMaxFlows) std::abort();
  }
  stack.flush();
  acceptor.serve();
  stack.poll(now + std::chrono::seconds(120));
  return 0;
}
