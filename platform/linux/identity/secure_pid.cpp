#include "platform/linux/identity/secure_pid.h"

namespace platform::procfs {

SecurePid::SecurePid(pid_t pid, ProcessExits& exits, const Surroundings& here)
    : pid_(pid), startTime_(liveStartTimeOf(pid, here)) {
  // The start time first: a pidfd opened after it could follow a later
  // process at the pid, which the start time then tells apart.
  if (!startTime_) {
    gone_ = true;
    return;
  }
  // A pidfd that is already open for the pid may be of an earlier
  // process there, which has exited.
  followed_ = exits.follow(pid) && !exits.exited(pid);
  if (followed_ && liveStartTimeOf(pid, here) != startTime_) gone_ = true;
}

std::optional<pid_t> SecurePid::names(const ProcessExits& exits,
                                      const Surroundings& here) {
  if (gone_) return std::nullopt;
  if (followed_ && exits.follows(pid_)) {
    gone_ = exits.exited(pid_);
  } else {
    gone_ = liveStartTimeOf(pid_, here) != startTime_;
  }
  if (gone_) return std::nullopt;
  return pid_;
}

void SecurePid::ended() { gone_ = true; }

}  // namespace platform::procfs
