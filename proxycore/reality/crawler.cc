#include "proxycore/reality/crawler.h"

#include <array>

#include "base/format.h"
#include "net/http2.h"

namespace vantik::proxycore::reality {
namespace {

// The Chrome version the crawl's user agent and client hints name.
constexpr const char* kChromeMajor = "131";

class BodyStream : public net::Http2Stream {
 public:
  void onHead(int s) override { status = s; }
  void onData(const uint8_t* p, size_t n) override {
    body.append(reinterpret_cast<const char*>(p), n);
  }
  void onClose(uint32_t code) override {
    closed = true;
    errorCode = code;
  }
  int status = 0;
  std::string body;
  bool closed = false;
  uint32_t errorCode = 0;
};

class Session {
 public:
  Session(const Context& ctx, net::tls13::Client& tls, CrawlTransport& t)
      : ctx_(ctx), tls_(tls), t_(t) {}

  Result<void> open() {
    auto h = net::Http2ClientSession::create(1 << 24);
    if (!h.ok()) return h.error();
    h2_ = std::move(*h);
    return success();
  }

  Result<std::string> get(const net::HttpHeaders& headers) {
    BodyStream s;
    if (h2_->submit(headers, &s) < 0) return Error("crawl: no HTTP/2 stream left");
    std::array<uint8_t, 16384> buf{};
    while (true) {
      if (ctx_.cancelled()) return ctx_.err().value_or(Error("crawl: cancelled"));
      std::string out;
      if (auto r = h2_->takeOutput(out, 1 << 16); !r.ok()) return r.error();
      if (!out.empty()) {
        auto w = tls_.write({reinterpret_cast<const uint8_t*>(out.data()), out.size()});
        if (!w.ok()) return w.error();
      }
      if (tls_.wantsWrite()) {
        auto bytes = tls_.takeOutput();
        if (auto r = t_.send(bytes); !r.ok()) return r.error();
      }
      if (s.closed) break;
      auto n = t_.receive(buf);
      if (!n.ok()) return n.error();
      if (auto r = tls_.feed(std::span(buf).first(*n)); !r.ok()) return r.error();
      auto app = tls_.takeApplicationData();
      if (!app.empty()) {
        if (auto r = h2_->feed(app); !r.ok()) return r.error();
      }
    }
    if (s.errorCode != 0) {
      return Error(
          format("crawl: stream reset (%s)", net::Http2ClientSession::errorText(s.errorCode)));
    }
    return std::move(s.body);
  }

 private:
  const Context& ctx_;
  net::tls13::Client& tls_;
  CrawlTransport& t_;
  std::unique_ptr<net::Http2ClientSession> h2_;
};

bool defaultPause(const Context& ctx, std::chrono::milliseconds d) {
  return !ctx.done().waitFor(d);
}

}  // namespace

net::HttpHeaders crawlHeaders(const std::string& serverName, const std::string& path,
                              const std::string& referer, size_t paddingLength) {
  std::string major = kChromeMajor;
  std::string brands = "\"Google Chrome\";v=\"" + major + "\", \"Chromium\";v=\"" + major +
                       "\", \"Not_A Brand\";v=\"24\"";
  net::HttpHeaders h = {
      {":method", "GET"},
      {":authority", serverName},
      {":scheme", "https"},
      {":path", path.empty() ? "/" : path},
      {"sec-ch-ua", brands},
      {"sec-ch-ua-mobile", "?0"},
      {"sec-ch-ua-platform", "\"Windows\""},
      {"upgrade-insecure-requests", "1"},
      {"user-agent",
       "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like "
       "Gecko) Chrome/" +
           major + ".0.0.0 Safari/537.36"},
      {"accept",
       "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,image/apng,*/"
       "*;q=0.8,application/signed-exchange;v=b3;q=0.7"},
      {"sec-fetch-site", referer.empty() ? "none" : "same-origin"},
      {"sec-fetch-mode", "navigate"},
      {"sec-fetch-user", "?1"},
      {"sec-fetch-dest", "document"},
  };
  if (!referer.empty()) h.emplace_back("referer", referer);
  h.emplace_back("accept-encoding", "identity");
  h.emplace_back("accept-language", "en-US,en;q=0.9");
  h.emplace_back("cookie", "padding=" + std::string(paddingLength, '0'));
  return h;
}

Result<CrawlReport> runCrawl(const Context& ctx, net::tls13::Client& tls, CrawlTransport& transport,
                             const config::RealitySettings& settings, const std::string& serverName,
                             KnownPaths& known, CrawlPause pause) {
  if (!pause) pause = defaultPause;
  const std::string base = "https://" + serverName;
  CrawlReport report;
  Session session(ctx, tls, transport);
  if (auto r = session.open(); !r.ok()) return r.error();

  auto visit = [&](const std::string& path, const std::string& referer) -> Result<std::string> {
    size_t padding = size_t(std::max<int64_t>(0, drawFromPair(settings.crawl, CrawlPair::Padding)));
    std::string url = base + path;
    report.urls.push_back(url);
    auto body = session.get(crawlHeaders(serverName, path, referer, padding));
    if (!body.ok()) return body.error();
    known.add(serverName, extractPaths(*body, base));
    return url;
  };

  auto first = visit(known.pick(serverName, settings.spiderPath), "");
  if (!first.ok()) return first.error();
  // The crawlers share this connection's one session and take turns.
  int64_t crawlers = drawFromPair(settings.crawl, CrawlPair::Crawlers);
  for (int64_t c = 0; c < crawlers && !ctx.cancelled(); ++c) {
    std::string referer = *first;
    int64_t requests = drawFromPair(settings.crawl, CrawlPair::Requests);
    for (int64_t i = 0; i < requests; ++i) {
      auto url = visit(known.pick(serverName, settings.spiderPath), referer);
      if (!url.ok()) break;
      referer = *url;
      auto wait = drawFromPair(settings.crawl, CrawlPair::PauseMs);
      if (wait > 0 && !pause(ctx, std::chrono::milliseconds(wait))) break;
    }
  }
  return report;
}

}  // namespace vantik::proxycore::reality
