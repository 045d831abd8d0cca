// The main loop that libpulse runs on: which of its timers are due on which
// clock, that an event freed from within a callback, its own or another's,
// runs no more and is destroyed once, after that callback, and that
// deferred events run before anything waits.
#include "platform/linux/pulse/queue_loop.h"

#include <gmock/gmock.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using platform::pulse::QueueLoop;

// libpulse's mark of a time on its monotonic clock, in tv_usec.
constexpr suseconds_t kMonotonicMark = suseconds_t{1} << 30;

// Reads the monotonic clock and moves it ahead by whole seconds. The microseconds stay below
// 1000000, which is under 2^20, so bit 30 is free to hold the mark: 250000 becomes 1073991824, and
// clearing the bit gives 250000 back.
timeval monotonicIn(std::chrono::seconds from, bool marked) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  timeval tv{now.tv_sec + from.count(),
             static_cast<suseconds_t>(now.tv_nsec / 1000)};
  if (marked) tv.tv_usec |= kMonotonicMark;
  return tv;
}

// Only whole seconds are added, so tv_usec stays in range for a negative offset too, as with the
// -1s of one case.
timeval wallClockIn(std::chrono::seconds from) {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  tv.tv_sec += from.count();
  return tv;
}

struct TimerCase {
  std::string name;
  // A function rather than a value, so that the clock is read when the test body runs. A time
  // computed when the cases are registered would already be old by then.
  timeval (*time)();
  bool due;
  friend void PrintTo(const TimerCase& c, std::ostream* os) { *os << c.name; }
};

class QueueLoopTimer : public ::testing::TestWithParam<TimerCase> {};

TEST_P(QueueLoopTimer, IsDueByTheClockItsTimeNames) {
  QueueLoop loop;
  pa_mainloop_api* api = loop.api();
  bool fired = false;
  const timeval at = GetParam().time();
  api->time_new(
      api, &at,
      [](pa_mainloop_api*, pa_time_event*, const timeval*, void* flag) {
        *static_cast<bool*>(flag) = true;
      },
      &fired);
  // Even a timer that is already due counts as pending here, since nothing fires before the loop
  // iterates.
  EXPECT_TRUE(loop.nextTimer().has_value());
  // With no time to wait, a timer an hour ahead is simply passed over and stays pending.
  loop.iterate(0us);
  EXPECT_EQ(fired, GetParam().due);
  // A timer that ran is disabled until restarted.
  EXPECT_EQ(loop.nextTimer().has_value(), !GetParam().due);
}

INSTANTIATE_TEST_SUITE_P(
    Clocks, QueueLoopTimer,
    ::testing::Values(
        TimerCase{"MonotonicNow", [] { return monotonicIn(0s, true); }, true},
        TimerCase{"MonotonicInAnHour", [] { return monotonicIn(1h, true); },
                  false},
        // Without the mark the same figures are wall-clock time, decades
        // ago: a loop that ignored the mark would wait an hour above.
        TimerCase{"UnmarkedMonotonicInAnHour",
                  [] { return monotonicIn(1h, false); }, true},
        TimerCase{"WallClockASecondAgo", [] { return wallClockIn(-1s); }, true},
        TimerCase{"WallClockInAnHour", [] { return wallClockIn(1h); }, false}),
    [](const auto& info) { return info.param.name; });

// What the callbacks saw, in order.
struct Journal {
  std::vector<std::string> entries;
  pa_mainloop_api* api = nullptr;
};

// Neither end is read in these tests, so after fill() the reading end stays readable until the
// pipe is closed. An event watching it is therefore ready in every later poll.
class Pipe {
 public:
  Pipe() {
    // A constructor can't use the ASSERT macros, which return from a void function, so the failure
    // is recorded and construction goes on with both ends at -1.
    if (pipe(ends_) != 0) ADD_FAILURE() << "no pipe";
  }
  ~Pipe() {
    close(ends_[0]);
    close(ends_[1]);
  }
  int reading() const { return ends_[0]; }
  void fill() { ASSERT_EQ(write(ends_[1], "x", 1), 1); }

 private:
  int ends_[2] = {-1, -1};
};

TEST(QueueLoop, AnIoEventFreedInItsOwnCallbackIsDestroyedOnceAfterIt) {
  QueueLoop loop;
  Journal journal{{}, loop.api()};
  Pipe pipe;
  pipe.fill();
  pa_io_event* event = loop.api()->io_new(
      loop.api(), pipe.reading(), PA_IO_EVENT_INPUT,
      [](pa_mainloop_api* api, pa_io_event* self, int, pa_io_event_flags_t,
         void* data) {
        auto& journal = *static_cast<Journal*>(data);
        api->io_free(self);
        // Pushed after io_free on purpose: if freeing destroyed the event at once, "destroyed"
        // would come first in the journal.
        journal.entries.push_back("callback returns");
      },
      &journal);
  // The destroy callback is handed the data given to io_new, here the journal.
  loop.api()->io_set_destroy(
      event, [](pa_mainloop_api*, pa_io_event*, void* data) {
        static_cast<Journal*>(data)->entries.push_back("destroyed");
      });
  EXPECT_EQ(loop.iterate(0us), 1);
  // Still readable, but gone: nothing runs again.
  EXPECT_EQ(loop.iterate(0us), 0);
  EXPECT_THAT(journal.entries,
              ::testing::ElementsAre("callback returns", "destroyed"));
  EXPECT_TRUE(loop.watched().empty());
}

TEST(QueueLoop, AnEventFreedInAnothersCallbackRunsNoMore) {
  QueueLoop loop;
  pa_mainloop_api* api = loop.api();
  Pipe first, second;
  first.fill();
  second.fill();
  // Both callbacks and the destroy callback write to this one record, so its entries show their
  // order across the two events.
  struct Pair {
    pa_io_event* second = nullptr;
    std::vector<std::string> entries;
  } pair;
  api->io_new(
      api, first.reading(), PA_IO_EVENT_INPUT,
      [](pa_mainloop_api* api, pa_io_event* self, int, pa_io_event_flags_t,
         void* data) {
        auto& pair = *static_cast<Pair*>(data);
        api->io_free(pair.second);
        api->io_free(self);
        pair.entries.push_back("first");
      },
      &pair);
  // Stored before the loop first iterates, so the first callback finds the pointer set when it
  // frees this event.
  pair.second = api->io_new(
      api, second.reading(), PA_IO_EVENT_INPUT,
      [](pa_mainloop_api*, pa_io_event*, int, pa_io_event_flags_t, void* data) {
        static_cast<Pair*>(data)->entries.push_back("second");
      },
      &pair);
  api->io_set_destroy(
      pair.second, [](pa_mainloop_api*, pa_io_event*, void* data) {
        static_cast<Pair*>(data)->entries.push_back("destroyed");
      });
  // Both were ready in the one poll of this iteration.
  EXPECT_EQ(loop.iterate(0us), 1);
  EXPECT_THAT(pair.entries, ::testing::ElementsAre("first", "destroyed"));
}

TEST(QueueLoop, DeferredEventsRunAloneAndWhileEnabled) {
  QueueLoop loop;
  pa_mainloop_api* api = loop.api();
  Pipe pipe;
  pipe.fill();
  int deferredRuns = 0;
  int reads = 0;
  api->io_new(
      api, pipe.reading(), PA_IO_EVENT_INPUT,
      [](pa_mainloop_api*, pa_io_event*, int, pa_io_event_flags_t, void* data) {
        ++*static_cast<int*>(data);
      },
      &reads);
  pa_defer_event* defer = api->defer_new(
      api,
      [](pa_mainloop_api* api, pa_defer_event* self, void* data) {
        ++*static_cast<int*>(data);
        // Without this the event would stay enabled and run again in the next iteration, and the
        // read expected there would not come.
        api->defer_enable(self, 0);
      },
      &deferredRuns);
  // What a deferred event did is looked at before anything is polled.
  EXPECT_EQ(loop.iterate(1h), 1);
  EXPECT_EQ(deferredRuns, 1);
  EXPECT_EQ(reads, 0);
  // Nothing is deferred now, so the poll is reached and returns at once for the waiting byte.
  EXPECT_EQ(loop.iterate(1h), 1);
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(deferredRuns, 1);
  api->defer_enable(defer, 1);
  EXPECT_TRUE(loop.deferred());
  loop.iterate(0us);
  EXPECT_EQ(deferredRuns, 2);
}

TEST(QueueLoop, EveryEventLeftIsDestroyedWithTheLoop) {
  // Declared outside the inner block, as the destroy callbacks write to it while the loop is being
  // destroyed at the block's end.
  int destroyed = 0;
  Pipe pipe;
  {
    QueueLoop loop;
    pa_mainloop_api* api = loop.api();
    auto* io = api->io_new(
        api, pipe.reading(), PA_IO_EVENT_INPUT,
        [](pa_mainloop_api*, pa_io_event*, int, pa_io_event_flags_t, void*) {},
        &destroyed);
    api->io_set_destroy(io, [](pa_mainloop_api*, pa_io_event*, void* data) {
      ++*static_cast<int*>(data);
    });
    auto* timer = api->time_new(
        api, nullptr,
        [](pa_mainloop_api*, pa_time_event*, const timeval*, void*) {},
        &destroyed);
    api->time_set_destroy(timer,
                          [](pa_mainloop_api*, pa_time_event*, void* data) {
                            ++*static_cast<int*>(data);
                          });
    auto* defer = api->defer_new(
        api, [](pa_mainloop_api*, pa_defer_event*, void*) {}, &destroyed);
    api->defer_set_destroy(defer,
                           [](pa_mainloop_api*, pa_defer_event*, void* data) {
                             ++*static_cast<int*>(data);
                           });
  }
  // One for each kind of event: io, timer and deferred. The loop never iterated, so none of them
  // had run.
  EXPECT_EQ(destroyed, 3);
}

}  // namespace
