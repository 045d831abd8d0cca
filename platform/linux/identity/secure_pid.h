// What a `pipewire.sec.pid` that PipeWire set names. PipeWire reads it from
// the client's socket as the client connects, so it is the kernel's word for
// the process that connected then, and for no later one: a pid that is
// given to another process once that one has exited names somebody else,
// and a process that kept the connection after it (a child, a receiver of
// the descriptor) was never vouched for by it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>

#include "platform/linux/identity/host_process.h"
#include "platform/linux/identity/process_exits.h"

namespace platform::procfs {

class SecurePid {
 public:
  // Taken when the client is first seen: the process now at `pid` is
  // followed through `exits` where the bound allows, and is told by its
  // start time where not. One that had exited by then is never named.
  // `exits` must keep following `pid` for as long as this is asked.
  SecurePid(pid_t pid, ProcessExits& exits, const Surroundings& here);

  // The pid while the process that connected lives; nothing from the
  // moment that its exit is known, and never again after.
  std::optional<pid_t> names(const ProcessExits& exits,
                             const Surroundings& here);

  // Its process is known to have exited, however else that was learnt.
  void ended();

  pid_t pid() const { return pid_; }
  // Whether `exits` follows it, so that it must not be unfollowed.
  bool followed() const { return followed_ && !gone_; }

 private:
  pid_t pid_;
  std::optional<std::uint64_t> startTime_;
  bool followed_ = false;
  bool gone_ = false;
};

}  // namespace platform::procfs
