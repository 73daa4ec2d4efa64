// The crawl over an unverified REALITY connection: HTTP/2 over the TLS
// session already established, the way a browser visiting the site would,
// before the connection is given up.
//
// Ownership: runCrawl borrows the session and the transport for its whole run
// and is the only user of both meanwhile. It blocks; run it as a task of its
// own. The table of known paths is shared and locked (crawl.h).
// Errors: the first request's failure ends the crawl with that error; a
// crawler's failure ends that crawler only. Cancellation through ctx.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "net/http1.h"
#include "net/tls13/client.h"
#include "proxycore/config/settings.h"
#include "proxycore/reality/crawl.h"

namespace vantik::proxycore::reality {

// The byte stream under the TLS session (the TCP connection), blocking.
class CrawlTransport {
 public:
  virtual ~CrawlTransport() = default;
  virtual Result<void> send(std::span<const uint8_t> data) = 0;
  // > 0 bytes; an error (ErrorKind::Eof when closed) otherwise.
  virtual Result<size_t> receive(std::span<uint8_t> buf) = 0;
};

// The request headers of one crawl request (pseudo-headers first): desktop
// Chrome on Windows navigating to base + path, with a "padding" cookie.
net::HttpHeaders crawlHeaders(const std::string& serverName, const std::string& path,
                              const std::string& referer, size_t paddingLength);

struct CrawlReport {
  std::vector<std::string> urls;  // the requests made, in order
};

// Sleeps for a crawl pause; replaceable for tests (returns false when ctx ended).
using CrawlPause = std::function<bool(const Context& ctx, std::chrono::milliseconds)>;

Result<CrawlReport> runCrawl(const Context& ctx, net::tls13::Client& tls, CrawlTransport& transport,
                             const config::RealitySettings& settings, const std::string& serverName,
                             KnownPaths& known, CrawlPause pause = {});

}  // namespace vantik::proxycore::reality
