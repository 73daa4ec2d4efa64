#include "proxycore/dns/resolver.h"

#include <optional>
#include <utility>

#include "base/crypto/kdf.h"
#include "base/format.h"

namespace vantik::proxycore::dns {

Resolver::Resolver(std::vector<config::DnsServer> servers, config::QueryStrategy strategy,
                   Exchanger& exchanger)
    : servers_(std::move(servers)), strategy_(strategy), exchanger_(exchanger) {}

Result<Answer> Resolver::lookupA(const Context& ctx, std::span<const uint8_t> qname) {
  if (strategy_ == config::QueryStrategy::UseIPv6) return Answer{};
  std::optional<Answer> lastAnswer;
  std::optional<Error> lastError;
  for (const auto& server : servers_) {
    if (ctx.cancelled()) return *ctx.err();
    uint8_t idBytes[2];
    if (auto r = crypto::randomBytes(idBytes); !r.ok()) return r.error();
    const uint16_t id = static_cast<uint16_t>(idBytes[0] << 8 | idBytes[1]);
    auto response = exchanger_.exchange(ctx, server, buildQuery(id, qname, kTypeA));
    if (!response.ok()) {
      lastError = Error::wrap(format("DNS server %s", server.address.toString()), response.error());
      continue;
    }
    auto answer = parseAnswer(*response, id);
    if (!answer.ok()) {
      lastError = Error::wrap(format("DNS server %s", server.address.toString()), answer.error());
      continue;
    }
    if (answer->rcode == kRcodeNoError && !answer->addrs.empty()) return *answer;
    lastAnswer = std::move(*answer);
  }
  if (lastAnswer) return *lastAnswer;
  if (lastError) return *lastError;
  return Error("no DNS server is configured");
}

std::vector<uint8_t> frameTcp(std::span<const uint8_t> message) {
  std::vector<uint8_t> out;
  out.reserve(message.size() + 2);
  out.push_back(static_cast<uint8_t>(message.size() >> 8));
  out.push_back(static_cast<uint8_t>(message.size()));
  out.insert(out.end(), message.begin(), message.end());
  return out;
}

std::optional<std::vector<uint8_t>> takeTcpMessage(std::vector<uint8_t>& buf) {
  if (buf.size() < 2) return std::nullopt;
  const size_t len = static_cast<size_t>(buf[0] << 8 | buf[1]);
  if (buf.size() < 2 + len) return std::nullopt;
  std::vector<uint8_t> msg(buf.begin() + 2, buf.begin() + static_cast<ptrdiff_t>(2 + len));
  buf.erase(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(2 + len));
  return msg;
}

}  // namespace vantik::proxycore::dns
