// The records of the control pipe: one request per line in, one reply out.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vantik {

inline constexpr const char* engineVersion = "1.0.0";

// One decoded request line. Missing or null members are empty.
struct request {
  std::string Cmd;
  std::string Protocol;
  std::string Key;
  std::string Name;
  std::string DoH;
  std::vector<std::string> IPs;
  std::vector<std::string> Bypass;
  std::string Sig;
  int64_t Expires = 0;
};

// The state reply. Built only by Manager::Status.
struct Status {
  bool OK = true;
  std::string State;
  std::string Protocol;
  std::string Name;
  std::string Error;
  int64_t Since = 0;
  bool DNSRefused = false;
  std::string Version = engineVersion;
};

}  // namespace vantik
