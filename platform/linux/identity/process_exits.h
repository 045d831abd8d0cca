// The exits of the processes that vouch for clients, as the kernel tells
// them: a pidfd becomes readable when its process exits (a zombie too), and
// a read source on the checks' queue notes it, so that a quiet check reads
// nothing to learn it.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <vector>

#include "platform/dispatch.h"

namespace platform::procfs {

class ProcessExits {
 public:
  // At most this many processes are followed at once, so that the
  // descriptors that they take stay bounded.
  static constexpr std::size_t kBound = 64;

  // The sources are served on `queue`, and must outlive their work there.
  explicit ProcessExits(dispatch_queue_t queue) : queue_(queue) {}
  ~ProcessExits();
  ProcessExits(const ProcessExits&) = delete;
  ProcessExits& operator=(const ProcessExits&) = delete;

  // Follows the process that has `pid` now. False where it cannot be (the
  // bound is reached, the kernel has no pidfds, the process has gone):
  // then the caller must tell its exit some other way.
  bool follow(pid_t pid);
  void unfollow(pid_t pid);
  bool follows(pid_t pid) const { return followed_.contains(pid); }

  // Whether the followed process of `pid` has exited since it was followed.
  bool exited(pid_t pid) const;

 private:
  struct Followed {
    int descriptor;
    dispatch_source_t source;
    std::atomic<bool> exited{false};
  };

  static void onReadable(void* followed);
  static void onCancelled(void* followed);

  dispatch_queue_t queue_;
  std::map<pid_t, std::shared_ptr<Followed>> followed_;
};

}  // namespace platform::procfs
