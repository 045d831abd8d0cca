// What the kernel says of one capture substream in
// /proc/asound/card<C>/pcm<D>c/sub<S>/status, which any user may read where
// the kernel was built with CONFIG_SND_VERBOSE_PROCFS.
#pragma once

#include <sys/types.h>

#include <string_view>

namespace platform::devices {

enum class State {
  kClosed,  // "closed": nobody has it open
  kOpen,
  kSetup,
  kPrepared,
  kRunning,
  kXrun,
  kDraining,
  kPaused,
  kSuspended,
  kDisconnected,
  kError,    // "error N": the kernel could not tell
  kUnknown,  // a text of no known form, or none
};

struct Status {
  State state = State::kUnknown;
  // The id of the thread that opened the substream, in the reader's pid
  // namespace, as recorded at the open; 0 where it is not visible from there
  // or not given.
  pid_t owner = 0;
  bool operator==(const Status&) const = default;
};

Status parseStatus(std::string_view text);

// Whether a substream in this state takes input now: a running one, one
// whose reader fell behind (the device still fills its buffer), one that
// drains what it took. A paused, suspended or merely configured one does
// not.
bool captures(State state);

}  // namespace platform::devices
