#include "proxycore/outbound/vlesscrawl.h"

#include "proxycore/reality/crawler.h"

namespace vantik::proxycore {

namespace {

// The longest one read or write of the crawl may wait.
constexpr Duration kCrawlIoTime = std::chrono::seconds(10);

class ConnTransport final : public reality::CrawlTransport {
 public:
  explicit ConnTransport(Conn& c) : c_(c) {}
  Result<void> send(std::span<const uint8_t> data) override {
    (void)c_.setDeadline(Clock::now() + kCrawlIoTime);
    return c_.write(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  }
  Result<size_t> receive(std::span<uint8_t> buf) override {
    (void)c_.setDeadline(Clock::now() + kCrawlIoTime);
    return c_.read(reinterpret_cast<char*>(buf.data()), buf.size());
  }

 private:
  Conn& c_;
};

}  // namespace

void crawlUnverified(const Context& ctx, std::unique_ptr<net::tls13::Client> session,
                     std::unique_ptr<Conn> conn, const config::RealitySettings& settings,
                     const std::string& serverName) {
  ConnTransport t(*conn);
  (void)reality::runCrawl(ctx, *session, t, settings, serverName, reality::KnownPaths::shared());
  conn->close();
}

}  // namespace vantik::proxycore
