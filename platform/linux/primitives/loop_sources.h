// A read source on a dispatch queue for the descriptors that a main loop
// polls, and a timer for the loop's timers, so that what the server sends
// between two runs of the loop is handled as it arrives, on that queue.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/dispatch.h"

namespace platform::pulse {

class LoopSources {
 public:
  // A descriptor of the loop's and the epoll events that it waits for.
  struct Watch {
    int descriptor;
    std::uint32_t events;
    bool operator==(const Watch&) const = default;
  };

  // `serve(context)` runs on `queue` whenever a followed descriptor has
  // something to read. Every call comes from the queue, and drop() ends all
  // of the sources' work there.
  LoopSources(dispatch_queue_t queue, void (*serve)(void*), void* context)
      : queue_(queue), serve_(serve), context_(context) {}
  ~LoopSources() { drop(); }
  LoopSources(const LoopSources&) = delete;
  LoopSources& operator=(const LoopSources&) = delete;

  // Watches exactly these descriptors, each for its events, from now on.
  // They are watched through an epoll instance of our own, which the read
  // source reads: the loop may close its descriptors at any time (the kernel
  // then takes them out of the instance), while libdispatch wants a source's
  // descriptor open until the source's cancellation has run.
  void follow(const std::vector<Watch>& watches);

  // Serves once at `time` (the steady clock's), the loop's earliest timer;
  // none for nothing. A time already set again costs nothing.
  void wakeAt(std::optional<std::chrono::steady_clock::time_point> time);

  // While quiet, nothing is served: the loop's own run reads what comes, and
  // no turn follows for what it has read. What is left unread when it ends
  // is served then.
  void quiet(bool on);

  // Serves nothing for `pause`: what comes meanwhile waits, and is then
  // served in one turn instead of one turn each.
  void hold(std::chrono::nanoseconds pause);
  // Ends a hold now, if one is on.
  void release();

  // Serves once more after `pause`, whether anything came or not; while
  // one such turn is due, asking for another does nothing.
  void serveAfter(std::chrono::nanoseconds pause);

  // Cancels the source and forgets every descriptor.
  void drop();

 private:
  static void released(void* hold);
  static void timedOut(void* timer);
  static void woken(void* sources);

  dispatch_queue_t queue_;
  void (*serve_)(void*);
  void* context_;
  int poller_ = -1;                     // the epoll instance, while followed
  dispatch_source_t source_ = nullptr;  // reads poller_
  std::vector<Watch> followed_;         // the loop's descriptors, watched
  std::vector<int> ignored_;            // the loop's, never watched
  dispatch_source_t wake_ = nullptr;    // the loop's timers
  std::optional<std::chrono::steady_clock::time_point> wakeAt_;
  dispatch_source_t holdTimer_ = nullptr;  // ends a hold
  dispatch_source_t turnTimer_ = nullptr;  // serves after a pause
  bool quiet_ = false;
  bool held_ = false;   // the source suspended, and a release due
  bool timed_ = false;  // a turn is due after a pause
};

}  // namespace platform::pulse
