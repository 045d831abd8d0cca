// The program where the system gives it too little: no thread to be had,
// too few descriptors, too little address space. Each command then ends soon
// with one plain-text line and 71, or does its job; it never hangs, dies on a
// signal or exits 0 without the line it owes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>

#include "platform/sanitizer_annotations.h"
#include "tests/support/child_process.h"
#include "tests/support/program_copy.h"
#include "tests/support/scenario.h"
#include "tests/support/skips.h"
#include "tests/support/system_call_trace.h"
#include "tests/support/watch_lines.h"

// The shipped program on Linux, whose answers are the ones below. On macOS
// they are the machine's own, and the macOS workflow checks their form.
#if defined(__linux__)
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

const std::string kNoThread =
    "velk-audio: cannot start a thread: Resource temporarily unavailable\n";
const std::string kNoDescriptor =
    "velk-audio: cannot open a file descriptor: Too many open files\n";
const std::string kNoMemory =
    "velk-audio: cannot reserve memory: Cannot allocate memory\n";

constexpr bool kThreadStartsWrapped = VELK_TEST_THREAD_STARTS_WRAPPED;

const char* const kCommands[] = {"check", "permissions", "request-system-audio",
                                 "watch"};

// No sound server to find, and a home of the child's own, so that libpulse
// has nothing to say about a home it cannot use.
ChildOptions isolated(const ProgramCopy& copy, const char* command) {
  ChildOptions options;
  options.arguments = {command};
  options.environment["HOME"] = copy.folder();
  options.environment["XDG_RUNTIME_DIR"] = copy.folder();
  options.environment["PULSE_SERVER"] = "unix:/nonexistent/velk-audio/native";
  withoutLeakCheck(options);
  return options;
}

class NoThreadToBeHad : public ::testing::TestWithParam<const char*> {};

TEST_P(NoThreadToBeHad, EndsWithinFiveSecondsWith71AndTheMessage) {
  if (geteuid() != 0) {
    SKIP_REFUSED("needs root, to run the child as a user of its own");
  }
  const ProgramCopy copy(VELK_AUDIO_PATH);
  ChildOptions options = isolated(copy, GetParam());
  options.userId = unusedUserId();
  // The child itself is that user's one task: no thread beside it.
  options.limits = {{RLIMIT_NPROC, 1}};
  // Standard input stays open, so the watch has no end but this.
  Child child(copy.path(), options);
  const auto started = Clock::now();
  const ChildResult result = child.wait(5s);
  EXPECT_TRUE(result.exited) << "still running after 5 s, or killed";
  EXPECT_EQ(result.status, 71);
  EXPECT_EQ(result.error, kNoThread);
  EXPECT_EQ(result.output, "");
  EXPECT_LT(Clock::now() - started, 5s);
}

INSTANTIATE_TEST_SUITE_P(Commands, NoThreadToBeHad,
                         ::testing::ValuesIn(kCommands), [](const auto& info) {
                           std::string name = info.param;
                           std::erase(name, '-');
                           return name;
                         });

// A little more room: the watch's end-of-input thread, or one of
// libdispatch's, is what cannot be had. It once ended silently, or aborted.
class LittleRoomForThreads : public ::testing::TestWithParam<rlim_t> {};

TEST_P(LittleRoomForThreads, TheWatchEndsWith71OrWatches) {
  if (geteuid() != 0) {
    SKIP_REFUSED("needs root, to run the child as a user of its own");
  }
  const ProgramCopy copy(VELK_AUDIO_PATH);
  ChildOptions options = isolated(copy, "watch");
  options.userId = unusedUserId();
  options.limits = {{RLIMIT_NPROC, GetParam()}};
  Child child(copy.path(), options);
  const std::optional<std::string> first = child.readLine(5s);
  child.closeInput();
  const ChildResult result = child.wait(5s);
  ASSERT_TRUE(result.exited) << "killed by signal, or still running";
  if (result.status == 71) {
    EXPECT_EQ(result.error, kNoThread);
    EXPECT_EQ(result.output, "");
    return;
  }
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(first, kEmptyWatchLine);
}

INSTANTIATE_TEST_SUITE_P(Tasks, LittleRoomForThreads, ::testing::Values(2, 3));

// Where libdispatch is linked in and every thread start is wrapped, the
// reading commands start libdispatch's one thread and nothing else: a
// shortage is caught where it happens, so a trial thread before it would be
// a whole thread's start and end for nothing on every run.
class ThreadsOfAReadingCommand : public ::testing::TestWithParam<const char*> {
};

TEST_P(ThreadsOfAReadingCommand, StartsOneThreadAndNoTrial) {
  if (!kThreadStartsWrapped) {
    SKIP_NOT_APPLICABLE(
        "libdispatch is shared here: its thread starts are not wrapped, and "
        "a trial thread is the only way to know");
  }
  if (!straceInstalled()) {
    SKIP_MISSING("strace is not installed");
  }
  const ProgramCopy copy(VELK_AUDIO_PATH);
  const std::string trace = copy.folder() + "/trace";
  ChildOptions options = traced(trace, "clone,clone3", {GetParam()});
  options.environment = isolated(copy, GetParam()).environment;
  const ChildResult result = runChild("/usr/bin/strace", options);
  ASSERT_TRUE(result.exited);
  EXPECT_EQ(result.status, 0);
  // A call that strace splits in two is counted at its start.
  const std::vector<std::string> calls = tracedCalls(trace);
  EXPECT_EQ(
      countContaining(calls, " clone(") + countContaining(calls, " clone3("), 1)
      << ::testing::PrintToString(calls);
}

INSTANTIATE_TEST_SUITE_P(Commands, ThreadsOfAReadingCommand,
                         ::testing::Values("check", "permissions"));

const char* const kCheck =
    "{\"microphone\":\"granted\",\"systemAudio\":\"supported\"}\n";
const char* const kPermissions =
    "{\"microphone\":\"granted\",\"systemAudio\":\"preflight_unavailable\"}\n";

// Just above what the loader needs, the program's first heap allocations
// fail, and with them the exception that would say so: each limit there
// once aborted without a word. Every limit from below the loader's need to
// well past the start ends with the loader's refusal (127, before the
// program runs), 71 and its line, or the job done; never a signal.
TEST(AddressSpaceAtTheStart, EveryLimitEndsWith71OrTheLineNeverASignal) {
  if (sanitizer::kInstrumented) {
    SKIP_NOT_APPLICABLE("no address-space limit under a sanitizer");
  }
  constexpr rlim_t kKiB = 1024;
  const ProgramCopy copy(VELK_AUDIO_PATH);
  int ranTheProgram = 0;
  for (const char* command : {"check", "permissions"}) {
    const bool check = std::string_view(command) == "check";
    for (rlim_t limit = 2048 * kKiB; limit <= 8192 * kKiB; limit += 16 * kKiB) {
      ChildOptions options = isolated(copy, command);
      options.limits = {{RLIMIT_AS, limit}};
      const ChildResult result = runChild(copy.path(), options);
      const std::string where =
          std::string(command) + " at " + std::to_string(limit / kKiB) + " KiB";
      ASSERT_TRUE(result.exited) << where << ": signal " << result.status;
      if (result.status == 127) continue;  // the loader's own refusal
      ++ranTheProgram;
      if (result.status == 71) {
        EXPECT_THAT(result.error, ::testing::AnyOf(kNoMemory, kNoThread))
            << where;
      } else {
        EXPECT_EQ(result.status, 0) << where;
        EXPECT_EQ(result.error, check ? kCheck : kPermissions) << where;
      }
      EXPECT_EQ(result.output, "") << where;
    }
  }
  // The sweep reached the program itself, not only the loader.
  EXPECT_GT(ranTheProgram, 0);
}

struct LimitCase {
  const char* command;
  int resource;
  rlim_t limit;
  // The line the command owes when it can do its job.
  std::string line;
};

class TooLittleOfAResource : public ::testing::TestWithParam<LimitCase> {};

TEST_P(TooLittleOfAResource, EndsWith71AndTheMessageOrDoesTheJob) {
  const bool addressSpace = GetParam().resource == RLIMIT_AS;
  // The sanitizers' shadow memory alone is beyond any such limit.
  if (addressSpace && sanitizer::kInstrumented) {
    SKIP_NOT_APPLICABLE("no address-space limit under a sanitizer");
  }
  const ProgramCopy copy(VELK_AUDIO_PATH);
  ChildOptions options = isolated(copy, GetParam().command);
  options.limits = {{GetParam().resource, GetParam().limit}};
  Child child(copy.path(), options);
  // A watch that does its job writes its first line and goes on.
  const bool watch = std::string(GetParam().command) == "watch";
  if (watch) child.readLine(5s);
  child.closeInput();
  const ChildResult result = child.wait(5s);
  ASSERT_TRUE(result.exited) << "killed by signal, or still running";
  if (result.status == 71) {
    EXPECT_EQ(result.error, addressSpace ? kNoMemory : kNoDescriptor);
    EXPECT_EQ(result.output, "");
    return;
  }
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(watch ? result.output : result.error, GetParam().line);
}

// No server: a request's job is 60 s of failed attempts, so within 5 s only
// the 71 can pass there.
INSTANTIATE_TEST_SUITE_P(
    Limits, TooLittleOfAResource,
    ::testing::Values(
        LimitCase{"check", RLIMIT_NOFILE, 5, kCheck},
        LimitCase{"permissions", RLIMIT_NOFILE, 5, kPermissions},
        LimitCase{"request-system-audio", RLIMIT_NOFILE, 5, ""},
        LimitCase{"watch", RLIMIT_NOFILE, 5, kEmptyWatchLine},
        LimitCase{"request-system-audio", RLIMIT_NOFILE, 13, ""},
        LimitCase{"watch", RLIMIT_NOFILE, 13, kEmptyWatchLine},
        // 30000 KiB of address space.
        LimitCase{"check", RLIMIT_AS, 30000 << 10, kCheck},
        LimitCase{"permissions", RLIMIT_AS, 30000 << 10, kPermissions},
        LimitCase{"request-system-audio", RLIMIT_AS, 30000 << 10, ""},
        LimitCase{"watch", RLIMIT_AS, 30000 << 10, kEmptyWatchLine}),
    [](const auto& info) {
      std::string name = info.param.command;
      std::erase(name, '-');
      return name + (info.param.resource == RLIMIT_AS ? "Memory" : "Files") +
             std::to_string(info.param.limit >>
                            (info.param.resource == RLIMIT_AS ? 10 : 0));
    });

}  // namespace
#endif
