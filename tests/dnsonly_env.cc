// The DoH server environment of the DNS-only tests and their main(): private
// namespaces first, then the test CA, dnsdist, socat and the DNS responder.
#include <sys/mount.h>

#include <cstdlib>

#include "tests/dnsonly_test.h"
#include "tests/testutil/dnsdist.h"
#include "tests/testutil/netns.h"
#include "tests/testutil/testca.h"

namespace vantik::dnsonlytest {

DohEnv* g_env = nullptr;
std::string g_skip = "not set up";

std::string DohEnv::start() {
  char tmpl[] = "/tmp/vantik-doh-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return "mkdtemp failed";
  dir_ = tmpl;
  const std::string d = dir_;
  testutil::TestCA ca, other;
  testutil::ServerCert cert, otherCert;
  const std::vector<std::string> names = {"doh.test", "doh2.test"};
  for (const std::string& why :
       {ca.make(d, "ca", "Vantik Test CA"), other.make(d, "other-ca", "Untrusted CA"),
        ca.issue(names, "ca-server", &cert), other.issue(names, "other-ca-server", &otherCert)}) {
    if (!why.empty()) return why;
  }
  // The product trusts what the system bundle holds: here only the test CA.
  if (auto why = testutil::trustOnly(ca.certFile()); !why.empty()) return why;
  mounted_ = true;

  std::string conf =
      "setSecurityPollSuffix('')\n"
      "setLocal('127.0.0.1:5399')\n"
      "newServer({address='127.0.0.1:5300', tcpOnly=true}):setUp()\n"
      "addDOHLocal('127.0.0.1:8443', '" +
      cert.cert + "', '" + cert.key +
      "', {'/dns-query', '/r403', '/r410', '/r500', '/short', '/huge', "
      "'/r403big'})\n"
      "addDOHLocal('127.0.0.1:8445', '" +
      otherCert.cert + "', '" + otherCert.key +
      "', '/dns-query')\n"
      "addDOHLocal('127.0.0.1:8080', nil, nil, '/dns-query')\n"
      // Forwarded queries must carry ID 0: any other ID is refused.
      + testutil::dnsdistZeroIdRule() +
      "addAction(HTTPPathRule('/r403'), HTTPStatusAction(403, 'refused', 'text/plain'))\n"
      "addAction(HTTPPathRule('/r410'), HTTPStatusAction(410, 'gone', 'text/plain'))\n"
      "addAction(HTTPPathRule('/r500'), HTTPStatusAction(500, 'broken', 'text/plain'))\n"
      "addAction(HTTPPathRule('/r403big'), HTTPStatusAction(403, string.rep('x', 10000), "
      "'text/plain'))\n"
      "addAction(HTTPPathRule('/short'), HTTPStatusAction(200, '0123456789a', "
      "'application/dns-message'))\n"
      "addAction(HTTPPathRule('/huge'), HTTPStatusAction(200, string.rep('y', 70000), "
      "'application/dns-message'))\n"
      "addAction(QNameRule('a.test.'), SpoofAction('192.0.2.1'))\n";
  const auto port = [](uint16_t p) { return "127.0.0.1:" + std::to_string(p); };
  if (auto why = testutil::startDnsdist(
          d, "dnsdist", conf, {port(kH2Port), port(kUntrustedPort), port(kPlainPort)}, &dnsdist_);
      !why.empty()) {
    return why;
  }
  socat_ = testutil::ChildProcess::spawn(
      {"socat",
       "OPENSSL-LISTEN:" + std::to_string(kH1Port) +
           ",bind=127.0.0.1,reuseaddr,fork,verify=0,cert=" + cert.cert + ",key=" + cert.key,
       "TCP:" + port(kPlainPort)},
      d + "/socat.log");
  // The backend starts its threads after the processes are forked.
  responder_ = std::make_unique<Responder>(kBackendPort);
  if (!responder_->ok()) return "the DNS responder cannot listen";
  if (!testutil::eventually([] { return testutil::portOpen("127.0.0.1", kH1Port); }, 15s, 50ms)) {
    return "socat did not start: " + readFile(d + "/socat.log");
  }
  logdetail::openLogIn(d + "/logs");
  return "";
}

DohEnv::~DohEnv() {
  logdetail::closeLog();
  socat_.stop();
  dnsdist_.stop();
  responder_.reset();
  if (mounted_) ::umount("/etc/ssl/certs/ca-certificates.crt");
  if (!dir_.empty()) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

}  // namespace vantik::dnsonlytest

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  using namespace vantik::dnsonlytest;
  // Listing the tests needs no servers.
  if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
  std::unique_ptr<DohEnv> env;
  vantik::testutil::NamespaceOptions ns;
  ns.mounts = true;
  ns.loopbackUp = true;
  ns.tools = {"dnsdist", "socat", "openssl"};
  g_skip = vantik::testutil::enterTestNamespaces(ns);
  if (g_skip.empty()) {
    env = std::make_unique<DohEnv>();
    std::string why = env->start();
    if (why.empty()) {
      g_env = env.get();
    } else {
      g_skip = why;
    }
  }
  int rc = RUN_ALL_TESTS();
  g_env = nullptr;
  env.reset();
  return rc;
}
