// What a tick costs beside an idle server, counted in system calls: the
// watch runs for as long as the app does, and every call of a tick is
// paid once a second. A tick asks the server one thing and reads its
// answer; nothing else may wake for it.
#include <gmock/gmock.h>

#include "tests/support/program_copy.h"
#include "tests/support/skips.h"
#include "tests/support/sound_server_test.h"
#include "tests/support/system_call_trace.h"

namespace {

using namespace std::chrono_literals;

// What a quiet tick costs now, every thread of the watch counted: the
// timer's four, the worker's two, the request and its answer (libpulse's
// check for a fork, a write, two polls and two reads) and the mute and
// unmute of the read source around them. A turn served for the answer that
// the check read itself, or a main loop that wakes itself, costs a few
// calls more.
constexpr long kCallsAQuietTick = 13;

// Beside a PipeWire daemon the watch reads its graph too, with a round trip
// of its own every other tick.
constexpr long kCallsOfTheGraphsRoundTrip = 15;

long callsOfQuietTicks(ServerKind kind, long ticks) {
  const long roundTrips = kind == ServerKind::kPulseAudio ? 0 : (ticks + 1) / 2;
  return kCallsAQuietTick * ticks + kCallsOfTheGraphsRoundTrip * roundTrips;
}

// Ticks counted, after the first two: the first check connects, and the
// next one learns which descriptors the connection reads.
constexpr long kTicks = 5;

// Where a tick begins in one thread and the trace shows the timer's
// setting in another, a call or two of a tick may fall on either side.
constexpr long kCallsOnTheEdges = 3;

// The calls of the watch's own, among `lines`: a sanitizer's thread wakes
// ten times a second to read the clock and sleep, while the watch itself
// never sleeps in a tick.
long watchCallsIn(std::vector<std::string> lines) {
  std::erase_if(lines, [](const std::string& line) {
    return line.find(" nanosleep(") != std::string::npos ||
           line.find(" gettimeofday(") != std::string::npos;
  });
  return callsIn(lines);
}

class QuietTick : public SoundServerTest {};

TEST_P(QuietTick, CostsNoMoreSystemCallsThanItDoes) {
  if (!straceInstalled()) SKIP_MISSING("strace is not installed");
  const std::string trace =
      server->clientEnvironment().at("XDG_RUNTIME_DIR") + "/watch.trace";
  ChildOptions options = traced(trace, "all", {"watch"});
  options.environment = server->clientEnvironment();
  // LeakSanitizer cannot trace a process that strace traces.
  withoutLeakCheck(options);
  Child watch("/usr/bin/strace", options);
  EXPECT_EQ(watch.readLine(kWatchLineLimit), watchLine({}));
  waitForChecksAfterTheFirstLine(trace, kTicks + 2);
  watch.closeInput();
  watch.wait(3s);
  const std::vector<std::string> ticks =
      betweenChecks(afterTheFirstLine(tracedCalls(trace)), 1, kTicks);
  ASSERT_EQ(countContaining(ticks, "timerfd_settime("), kTicks)
      << "the watch made fewer checks than counted";
  EXPECT_LE(watchCallsIn(ticks),
            callsOfQuietTicks(GetParam(), kTicks) + kCallsOnTheEdges)
      << ::testing::PrintToString(ticks);
}

INSTANTIATE_TEST_SUITE_P(Servers, QuietTick, everyServer(), serverParamName);

}  // namespace
