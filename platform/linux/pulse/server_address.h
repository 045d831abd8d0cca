// Where libpulse looks for a server, so that while nothing listens there a
// tick can skip the connection attempt. An attempt builds a context (it
// reads the client configuration and sets up a memory pool) and a main
// loop: some fifty system calls. Knocking at the sockets it would try takes
// one each.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/linux/pulse/pulse_library.h"

namespace platform::pulse {

// The local sockets that libpulse tries, in its order, when it is asked to
// connect without a server named in the call: those of PULSE_SERVER when
// it is set, else the user's socket in its runtime folder and then the
// system-wide one. Empty when that cannot be told from the environment
// alone (a network address, a machine-id prefix, no runtime folder).
std::vector<std::string> localServerSockets(const char* pulseServer,
                                            const char* pulseRuntimePath,
                                            const char* xdgRuntimeDir);

// Remembers, after a failed attempt, where it looked; says before the next
// one whether it could do any better.
class ServerAddress {
 public:
  // After an attempt that failed, with its context (null when none was
  // made), from which the address that libpulse tried last is read. The
  // sockets of localServerSockets() count only when their last
  // one is that address: otherwise the client configuration or the X11
  // display named another server, and every tick attempts in full.
  void attemptFailed(const Library& pa, pa_context* context);

  // After an attempt that succeeded: the next failure looks again.
  void attemptSucceeded() { sockets_.clear(); }

  // False when the last attempt failed and none of its sockets accepts a
  // connection now: a server that comes creates or opens one of them, so
  // the tick after it attempts in full and finds it.
  bool mayAnswer() const;

 private:
  // PULSE_SERVER, PULSE_RUNTIME_PATH and XDG_RUNTIME_DIR.
  using Environment = std::array<std::optional<std::string>, 3>;
  static Environment environment();

  std::vector<std::string> sockets_;
  Environment environment_;
};

}  // namespace platform::pulse
