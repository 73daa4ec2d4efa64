#include "engine/pipe.h"

#include <condition_variable>
#include <cstring>
#include <map>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/threadsafety.h"
#include "engine/log.h"
#include "engine/manager.h"
#include "platform/thread.h"

namespace vantik {

LineReader::LineReader(platform::Stream& s)
    : s_(s), buf_(std::make_unique<char[]>(maxRequestLine)) {}

Result<std::string> readLine(LineReader& r) {
  std::string line;
  for (;;) {
    if (r.start_ == r.end_) {
      auto n = r.s_.read(r.buf_.get(), maxRequestLine);
      if (!n.ok()) return n.error();
      r.start_ = 0;
      r.end_ = *n;
    }
    const char* piece = r.buf_.get() + r.start_;
    size_t avail = r.end_ - r.start_;
    const char* lf = static_cast<const char*>(std::memchr(piece, '\n', avail));
    size_t take = lf != nullptr ? static_cast<size_t>(lf - piece) + 1 : avail;
    line.append(piece, take);
    r.start_ += take;
    if (line.size() > maxRequestLine) return Error("request too long");
    if (lf != nullptr) return line;
  }
}

namespace {

// After a failed accept on an open listener.
constexpr Duration kAcceptRetryPause = std::chrono::milliseconds(100);

enum class Field { Cmd, Protocol, Key, Name, DoH, IPs, Bypass, Sig, Expires };

constexpr std::pair<std::string_view, Field> kFields[] = {
    {"cmd", Field::Cmd},       {"protocol", Field::Protocol}, {"key", Field::Key},
    {"name", Field::Name},     {"doh", Field::DoH},           {"ips", Field::IPs},
    {"bypass", Field::Bypass}, {"sig", Field::Sig},           {"expires", Field::Expires},
};

bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The field a member key names: an exact match first, else one that differs
// only in the letter case of ASCII letters.
std::optional<Field> fieldFor(std::string_view key) {
  for (const auto& [name, f] : kFields) {
    if (key == name) return f;
  }
  for (const auto& [name, f] : kFields) {
    if (equalFoldASCII(key, name)) return f;
  }
  return std::nullopt;
}

bool setText(std::string& out, const JsonValue& v) {
  if (v.isNull()) {
    out.clear();
    return true;
  }
  if (!v.isString()) return false;
  out = v.asString();
  return true;
}

bool setTexts(std::vector<std::string>& out, const JsonValue& v) {
  out.clear();
  if (v.isNull()) return true;
  if (!v.isArray()) return false;
  for (const auto& e : v.asArray()) {
    if (e.isNull()) {
      out.emplace_back();
    } else if (e.isString()) {
      out.push_back(e.asString());
    } else {
      return false;
    }
  }
  return true;
}

bool setField(request& r, Field f, const JsonValue& v) {
  switch (f) {
    case Field::Cmd:
      return setText(r.Cmd, v);
    case Field::Protocol:
      return setText(r.Protocol, v);
    case Field::Key:
      return setText(r.Key, v);
    case Field::Name:
      return setText(r.Name, v);
    case Field::DoH:
      return setText(r.DoH, v);
    case Field::IPs:
      return setTexts(r.IPs, v);
    case Field::Bypass:
      return setTexts(r.Bypass, v);
    case Field::Sig:
      return setText(r.Sig, v);
    case Field::Expires:
      if (v.isNull()) {
        r.Expires = 0;
        return true;
      }
      if (!v.isInt()) return false;
      r.Expires = v.asInt();
      return true;
  }
  return false;
}

}  // namespace

Result<request> decodeRequest(std::string_view line) {
  // Every member is checked, a repeated key's earlier ones included.
  auto doc = parseJson(line, RepeatedKeys::KeepAll);
  if (!doc.ok()) return Error::withCause("bad request", doc.error());
  request r;
  if (doc->isNull()) return r;
  if (!doc->isObject()) return Error("bad request");
  // Members in document order; when several members name the same field, the
  // later one wins.
  for (const auto& [key, value] : doc->asObject()) {
    auto f = fieldFor(key);
    if (!f) continue;
    if (!setField(r, *f, value)) return Error("bad request");
  }
  return r;
}

std::string encodeStatus(const Status& s) {
  std::string out = s.OK ? "{\"ok\":true" : "{\"ok\":false";
  out += ",\"state\":";
  appendJsonString(out, s.State);
  if (!s.Protocol.empty()) {
    out += ",\"protocol\":";
    appendJsonString(out, s.Protocol);
  }
  if (!s.Name.empty()) {
    out += ",\"name\":";
    appendJsonString(out, s.Name);
  }
  if (!s.Error.empty()) {
    out += ",\"error\":";
    appendJsonString(out, s.Error);
  }
  if (s.Since != 0) {
    out += ",\"since\":";
    out += std::to_string(s.Since);
  }
  if (s.DNSRefused) out += ",\"dns_refused\":true";
  out += ",\"version\":";
  appendJsonString(out, s.Version);
  out += "}\n";
  return out;
}

std::string encodeError(std::string_view message) {
  std::string out = "{\"error\":";
  appendJsonString(out, message);
  out += ",\"ok\":false}\n";
  return out;
}

std::string encodeLog(std::string_view log) {
  std::string out = "{\"log\":";
  appendJsonString(out, log);
  out += ",\"ok\":true}\n";
  return out;
}

namespace {

std::string reply(std::string_view line, Manager& m) {
  auto req = decodeRequest(line);
  if (!req.ok()) return encodeError("bad request");
  const std::string& cmd = req->Cmd;
  if (cmd == "status") return encodeStatus(m.Status());
  if (cmd == "connect") {
    auto r = m.Connect(*req);
    if (!r.ok()) return encodeError(r.error().message());
    return encodeStatus(m.Status());
  }
  if (cmd == "disconnect") {
    m.Disconnect();
    return encodeStatus(m.Status());
  }
  if (cmd == "dns_update") {
    auto r = m.UpdateDoH(req->DoH, req->Sig, req->Expires);
    if (!r.ok()) return encodeError(r.error().message());
    return encodeStatus(m.Status());
  }
  if (cmd == "log") return encodeLog(recentLog(65536));
  return encodeError("unknown command");
}

void serveConn(platform::Stream& conn, Manager& m, Duration readTimeout) {
  LineReader reader(conn);
  for (;;) {
    conn.setReadDeadline(Clock::now() + readTimeout);
    auto line = readLine(reader);
    if (!line.ok()) return;  // end, deadline, over-long line: no reply
    if (!conn.write(reply(*line, m)).ok()) return;
  }
}

// The connection tasks of one servePipe call. A task that ends joins the tasks
// that ended before it, so at most one ended task waits to be joined at a time;
// finish() closes the connections still open and joins every task.
class ConnTasks {
 public:
  ConnTasks(Manager& m, Duration readTimeout) : m_(m), readTimeout_(readTimeout) {}
  ~ConnTasks() { finish(); }

  void start(std::unique_ptr<platform::Stream> conn) {
    MutexLock lock(mu_);
    uint64_t id = next_++;
    Task& t = live_[id];
    t.conn = std::move(conn);
    platform::Stream* s = t.conn.get();
    try {
      t.thread = std::thread([this, id, s] {
        platform::setThreadName("pipe connection");
        run(id, *s);
      });
    } catch (const std::system_error& e) {
      auto failed = std::move(t.conn);
      live_.erase(id);
      lock.unlock();
      failed->close();
      logf("pipe: cannot start a connection task: %s", e.what());
    }
  }

  void finish() {
    std::vector<std::thread> ended;
    {
      MutexLock lock(mu_);
      for (auto& [id, t] : live_) t.conn->close();
      while (!live_.empty()) lock.wait(idle_);
      ended.swap(ended_);
    }
    for (auto& t : ended) t.join();
  }

 private:
  struct Task {
    std::unique_ptr<platform::Stream> conn;
    std::thread thread;
  };

  void run(uint64_t id, platform::Stream& conn) {
    serveConn(conn, m_, readTimeout_);
    std::unique_ptr<platform::Stream> mine;
    std::vector<std::thread> reap;
    {
      MutexLock lock(mu_);
      auto it = live_.find(id);
      mine = std::move(it->second.conn);
      reap.swap(ended_);
      ended_.push_back(std::move(it->second.thread));
      live_.erase(it);
      if (live_.empty()) idle_.notify_all();
    }
    mine->close();
    mine.reset();
    for (auto& t : reap) t.join();
  }

  Manager& m_;
  const Duration readTimeout_;
  Mutex mu_;
  std::condition_variable idle_;  // with mu_: live_ has become empty
  std::map<uint64_t, Task> live_ GUARDED_BY(mu_);
  std::vector<std::thread> ended_ GUARDED_BY(mu_);
  uint64_t next_ GUARDED_BY(mu_) = 0;
};

}  // namespace

void handleConn(std::unique_ptr<platform::Stream> conn, Manager& m, Duration readTimeout) {
  serveConn(*conn, m, readTimeout);
  conn->close();
}

void servePipe(platform::Listener& listener, Manager& m, Duration readTimeout) {
  ConnTasks tasks(m, readTimeout);
  for (;;) {
    auto conn = listener.accept();
    if (!conn.ok()) {
      if (conn.error().is(ErrorKind::Closed)) break;
      // The listener stays open: log and keep serving, after a pause that
      // keeps a lasting failure from spinning.
      logf("pipe: %v", conn.error());
      std::this_thread::sleep_for(kAcceptRetryPause);
      continue;
    }
    tasks.start(std::move(*conn));
  }
  tasks.finish();
}

}  // namespace vantik
