// The executable's modes and the engine host.
#pragma once

#include <optional>

#include "base/context.h"
#include "base/error.h"

namespace vantik {

inline constexpr const char* serviceName = "VantikVPN";
inline constexpr const char* serviceDisplayName = "Vantik VPN";
inline constexpr const char* serviceDescription =
    "Connects Vantik VPN (VLESS, Shadowsocks and DNS only).";

// Hosts the engine until `stop` is raised; with no stop signal it never returns
// normally. Fails only when the control pipe cannot be created ("pipe: ...").
Result<void> runEngine(std::optional<Signal> stop);

// The whole command line: returns the process exit code.
int engineMain(int argc, char** argv);

}  // namespace vantik
