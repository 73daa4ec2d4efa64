// Processes as /proc shows them. Linux only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vantik::testutil {

// The arguments a process was started with; empty when it is gone.
std::vector<std::string> cmdline(int64_t pid);
bool alive(int64_t pid);
// The running (not zombie) children of parent started with the one argument
// "core": the engine's core children.
std::vector<int64_t> coreChildren(int64_t parent);
// Every child of parent, zombies included: "PID (STATE) ARGS".
std::vector<std::string> childrenOf(int64_t parent);
// The running (not zombie) processes, whoever their parent, started with
// exactly these arguments (a core child whose engine has gone, say).
std::vector<int64_t> processesWithArgs(const std::vector<std::string>& args);

}  // namespace vantik::testutil
