// libpulse's main loop interface, of our own: the events that libpulse asks
// for are kept here and run by whoever drives the loop, the checking thread
// polling them directly or a turn on the checks' queue. Unlike libpulse's own
// loop it has no wake-up pipe: every caller of a connection is on one queue,
// so nothing adds work while another thread waits in the loop, and what is
// asked for outside a run is sent by the next one. Nothing here is shared
// between threads: the context is made on a helper thread while its caller
// waits, and the loop is the helper's alone once the caller gives up.
#pragma once

#include <poll.h>
#include <pulse/mainloop-api.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

namespace platform::pulse {

class QueueLoop {
 public:
  using Clock = std::chrono::steady_clock;

  QueueLoop();
  // Frees every event left, as libpulse's own loop does, with its destroy
  // callback.
  ~QueueLoop();
  QueueLoop(const QueueLoop&) = delete;
  QueueLoop& operator=(const QueueLoop&) = delete;

  pa_mainloop_api* api() { return &api_; }

  // Runs the enabled deferred events; where there were none, waits at most
  // `wait` for a descriptor or a timer and runs what is ready. The number of
  // callbacks run, or -1 when the poll failed.
  int iterate(std::chrono::microseconds wait);

  // A descriptor and what it waits for (POLLIN, POLLOUT), for whoever
  // watches the loop between runs.
  struct Watched {
    int descriptor;
    short events;
    bool operator==(const Watched&) const = default;
  };
  std::vector<Watched> watched() const;
  // When the earliest enabled timer is due, if any.
  std::optional<Clock::time_point> nextTimer() const;
  // Whether a deferred event waits to run.
  bool deferred() const;

 private:
  static QueueLoop& of(pa_mainloop_api* api) {
    return *static_cast<QueueLoop*>(api->userdata);
  }
  static pa_io_event* ioNew(pa_mainloop_api* api, int fd,
                            pa_io_event_flags_t events, pa_io_event_cb_t cb,
                            void* userdata);
  static void ioEnable(pa_io_event* event, pa_io_event_flags_t events);
  static void ioFree(pa_io_event* event);
  static void ioSetDestroy(pa_io_event* event, pa_io_event_destroy_cb_t cb);
  static pa_time_event* timeNew(pa_mainloop_api* api, const timeval* tv,
                                pa_time_event_cb_t cb, void* userdata);
  static void timeRestart(pa_time_event* event, const timeval* tv);
  static void timeFree(pa_time_event* event);
  static void timeSetDestroy(pa_time_event* event,
                             pa_time_event_destroy_cb_t cb);
  static pa_defer_event* deferNew(pa_mainloop_api* api, pa_defer_event_cb_t cb,
                                  void* userdata);
  static void deferEnable(pa_defer_event* event, int enable);
  static void deferFree(pa_defer_event* event);
  static void deferSetDestroy(pa_defer_event* event,
                              pa_defer_event_destroy_cb_t cb);
  static void quit(pa_mainloop_api* api, int retval);

  // Frees the events freed meanwhile, once no callback is running.
  void reap();

  pa_mainloop_api api_{};
  std::vector<pa_io_event*> ios_;
  std::vector<pa_time_event*> times_;
  std::vector<pa_defer_event*> defers_;
  std::vector<pollfd> pollfds_;       // an iteration's, with
  std::vector<pa_io_event*> polled_;  // the event of each
  int running_ = 0;                   // callbacks and runs on the stack
  bool dead_ = false;  // some event was freed and awaits its reaping
};

// The monotonic time that a timeval of libpulse names: one that carries
// libpulse's mark (PA_TIMEVAL_RTCLOCK) is on the monotonic clock already,
// any other is wall-clock time.
QueueLoop::Clock::time_point monotonicTime(const timeval& tv);

}  // namespace platform::pulse
