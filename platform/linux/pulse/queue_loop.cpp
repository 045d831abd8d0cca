#include "platform/linux/pulse/queue_loop.h"

#include <sys/time.h>

#include <algorithm>
#include <ctime>
#include <type_traits>
#include <utility>

// libpulse's event types are opaque to it: these are ours.
struct pa_io_event {
  platform::pulse::QueueLoop* loop;
  int fd;
  pa_io_event_flags_t events;
  pa_io_event_cb_t callback;
  void* userdata;
  pa_io_event_destroy_cb_t destroy = nullptr;
  bool dead = false;
};

struct pa_time_event {
  platform::pulse::QueueLoop* loop;
  // None while disabled.
  std::optional<platform::pulse::QueueLoop::Clock::time_point> at;
  timeval given{};  // as libpulse named it
  pa_time_event_cb_t callback;
  void* userdata;
  pa_time_event_destroy_cb_t destroy = nullptr;
  bool dead = false;
};

struct pa_defer_event {
  platform::pulse::QueueLoop* loop;
  bool enabled = true;
  pa_defer_event_cb_t callback;
  void* userdata;
  pa_defer_event_destroy_cb_t destroy = nullptr;
  bool dead = false;
};

namespace platform::pulse {
namespace {

using std::chrono::microseconds;
using Clock = QueueLoop::Clock;

// libpulse marks a timeval of its monotonic clock with this bit of tv_usec,
// which a count of microseconds below a second never sets.
constexpr suseconds_t kMonotonicMark = suseconds_t{1} << 30;

short pollEvents(pa_io_event_flags_t flags) {
  short events = 0;
  if ((flags & PA_IO_EVENT_INPUT) != 0) events |= POLLIN;
  if ((flags & PA_IO_EVENT_OUTPUT) != 0) events |= POLLOUT;
  return events;
}

pa_io_event_flags_t ioFlags(short revents) {
  int flags = PA_IO_EVENT_NULL;
  if ((revents & POLLIN) != 0) flags |= PA_IO_EVENT_INPUT;
  if ((revents & POLLOUT) != 0) flags |= PA_IO_EVENT_OUTPUT;
  if ((revents & POLLHUP) != 0) flags |= PA_IO_EVENT_HANGUP;
  if ((revents & (POLLERR | POLLNVAL)) != 0) flags |= PA_IO_EVENT_ERROR;
  return static_cast<pa_io_event_flags_t>(flags);
}

std::optional<QueueLoop::Clock::time_point> timeOf(const timeval* tv) {
  if (tv == nullptr) return std::nullopt;
  return monotonicTime(*tv);
}

}  // namespace

QueueLoop::Clock::time_point monotonicTime(const timeval& tv) {
  const bool monotonic = (tv.tv_usec & kMonotonicMark) != 0;
  const auto given = std::chrono::seconds(tv.tv_sec) +
                     microseconds(tv.tv_usec & ~kMonotonicMark);
  if (monotonic) {
    // steady_clock is CLOCK_MONOTONIC, which libpulse's own clock reads.
    return Clock::time_point(
        std::chrono::duration_cast<Clock::duration>(given));
  }
  timeval now{};
  gettimeofday(&now, nullptr);
  const auto wallNow =
      std::chrono::seconds(now.tv_sec) + microseconds(now.tv_usec);
  return Clock::now() +
         std::chrono::duration_cast<Clock::duration>(given - wallNow);
}

QueueLoop::QueueLoop() {
  api_.userdata = this;
  api_.io_new = ioNew;
  api_.io_enable = ioEnable;
  api_.io_free = ioFree;
  api_.io_set_destroy = ioSetDestroy;
  api_.time_new = timeNew;
  api_.time_restart = timeRestart;
  api_.time_free = timeFree;
  api_.time_set_destroy = timeSetDestroy;
  api_.defer_new = deferNew;
  api_.defer_enable = deferEnable;
  api_.defer_free = deferFree;
  api_.defer_set_destroy = deferSetDestroy;
  api_.quit = quit;
}

QueueLoop::~QueueLoop() {
  for (pa_io_event* io : ios_) io->dead = true;
  for (pa_time_event* time : times_) time->dead = true;
  for (pa_defer_event* defer : defers_) defer->dead = true;
  dead_ = true;
  running_ = 0;
  // A destroy callback may free another event: reaped in the same pass.
  while (dead_) reap();
}

pa_io_event* QueueLoop::ioNew(pa_mainloop_api* api, int fd,
                              pa_io_event_flags_t events, pa_io_event_cb_t cb,
                              void* userdata) {
  QueueLoop& loop = of(api);
  auto* io = new pa_io_event();
  io->loop = &loop;
  io->fd = fd;
  io->events = events;
  io->callback = cb;
  io->userdata = userdata;
  loop.ios_.push_back(io);
  return io;
}

void QueueLoop::ioEnable(pa_io_event* event, pa_io_event_flags_t events) {
  event->events = events;
}

void QueueLoop::ioFree(pa_io_event* event) {
  event->dead = true;
  event->loop->dead_ = true;
  event->loop->reap();
}

void QueueLoop::ioSetDestroy(pa_io_event* event, pa_io_event_destroy_cb_t cb) {
  event->destroy = cb;
}

pa_time_event* QueueLoop::timeNew(pa_mainloop_api* api, const timeval* tv,
                                  pa_time_event_cb_t cb, void* userdata) {
  QueueLoop& loop = of(api);
  auto* time = new pa_time_event();
  time->loop = &loop;
  time->callback = cb;
  time->userdata = userdata;
  loop.times_.push_back(time);
  timeRestart(time, tv);
  return time;
}

void QueueLoop::timeRestart(pa_time_event* event, const timeval* tv) {
  event->at = timeOf(tv);
  if (tv != nullptr) event->given = *tv;
}

void QueueLoop::timeFree(pa_time_event* event) {
  event->dead = true;
  event->loop->dead_ = true;
  event->loop->reap();
}

void QueueLoop::timeSetDestroy(pa_time_event* event,
                               pa_time_event_destroy_cb_t cb) {
  event->destroy = cb;
}

pa_defer_event* QueueLoop::deferNew(pa_mainloop_api* api,
                                    pa_defer_event_cb_t cb, void* userdata) {
  QueueLoop& loop = of(api);
  auto* defer = new pa_defer_event();
  defer->loop = &loop;
  defer->callback = cb;
  defer->userdata = userdata;
  loop.defers_.push_back(defer);
  return defer;
}

void QueueLoop::deferEnable(pa_defer_event* event, int enable) {
  event->enabled = enable != 0;
}

void QueueLoop::deferFree(pa_defer_event* event) {
  event->dead = true;
  event->loop->dead_ = true;
  event->loop->reap();
}

void QueueLoop::deferSetDestroy(pa_defer_event* event,
                                pa_defer_event_destroy_cb_t cb) {
  event->destroy = cb;
}

// Nothing runs the loop until told to stop: whoever drives it decides.
void QueueLoop::quit(pa_mainloop_api*, int) {}

void QueueLoop::reap() {
  // An event freed from within a callback, its own or another's, stays
  // until that callback has returned.
  if (running_ > 0 || !dead_) return;
  dead_ = false;
  ++running_;  // destroy callbacks may free more: reaped in the next pass
  auto reapFrom = [this](auto& events) {
    // In the order they were made, which is the order they run in.
    std::remove_reference_t<decltype(events)> live, gone;
    for (auto* event : events) (event->dead ? gone : live).push_back(event);
    events = std::move(live);
    for (auto* event : gone) {
      if (event->destroy != nullptr) {
        event->destroy(&api_, event, event->userdata);
      }
      delete event;
    }
  };
  reapFrom(ios_);
  reapFrom(times_);
  reapFrom(defers_);
  --running_;
}

std::vector<QueueLoop::Watched> QueueLoop::watched() const {
  std::vector<Watched> watched;
  for (const pa_io_event* io : ios_) {
    const short events = pollEvents(io->events);
    if (!io->dead && events != 0) watched.push_back({io->fd, events});
  }
  return watched;
}

std::optional<QueueLoop::Clock::time_point> QueueLoop::nextTimer() const {
  std::optional<Clock::time_point> next;
  for (const pa_time_event* time : times_) {
    if (time->dead || !time->at) continue;
    if (!next || *time->at < *next) next = time->at;
  }
  return next;
}

bool QueueLoop::deferred() const {
  return std::ranges::any_of(
      defers_, [](const pa_defer_event* d) { return !d->dead && d->enabled; });
}

int QueueLoop::iterate(microseconds wait) {
  ++running_;
  int ran = 0;
  // Deferred events first, each once, and alone: what they did (a request
  // written, a state changed) is looked at before anything waits, and one
  // that enables another leaves it to the next iteration.
  for (std::size_t i = 0, n = defers_.size(); i < n; ++i) {
    pa_defer_event* defer = defers_[i];
    if (defer->dead || !defer->enabled) continue;
    defer->callback(&api_, defer, defer->userdata);
    ++ran;
  }
  if (ran > 0) {
    --running_;
    reap();
    return ran;
  }
  const auto next = nextTimer();
  if (next) {
    const auto left = std::chrono::ceil<microseconds>(*next - Clock::now());
    wait = std::clamp(left, microseconds(0), wait);
  }

  // Kept from one iteration to the next, which a flood makes by the
  // hundred thousand a second: no callback runs the loop within a run.
  auto& descriptors = pollfds_;
  auto& polled = polled_;
  descriptors.clear();
  polled.clear();
  for (pa_io_event* io : ios_) {
    const short events = pollEvents(io->events);
    if (io->dead || events == 0) continue;
    descriptors.push_back({io->fd, events, 0});
    polled.push_back(io);
  }
  const timespec timeout{static_cast<time_t>(wait.count() / 1'000'000),
                         static_cast<long>(wait.count() % 1'000'000 * 1000)};
  const int ready =
      ppoll(descriptors.data(), descriptors.size(), &timeout, nullptr);
  if (ready < 0 && errno != EINTR) {
    --running_;
    reap();
    return -1;
  }

  const auto now = next ? Clock::now() : Clock::time_point();
  for (std::size_t i = 0, n = next ? times_.size() : 0; i < n; ++i) {
    pa_time_event* time = times_[i];
    if (time->dead || !time->at || *time->at > now) continue;
    // Disabled before its callback, which may restart it.
    time->at.reset();
    time->callback(&api_, time, &time->given, time->userdata);
    ++ran;
  }
  for (std::size_t i = 0; ready > 0 && i < descriptors.size(); ++i) {
    pa_io_event* io = polled[i];
    if (descriptors[i].revents == 0 || io->dead) continue;
    io->callback(&api_, io, io->fd, ioFlags(descriptors[i].revents),
                 io->userdata);
    ++ran;
  }
  --running_;
  reap();
  return ran;
}

}  // namespace platform::pulse
