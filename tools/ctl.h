// vantik-ctl: sends one request line to the engine's control pipe and prints the reply.
#pragma once

namespace vantik {

int ctlMain(int argc, char** argv);

}  // namespace vantik
