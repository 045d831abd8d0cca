// A heap allocation that fails, wherever in a command: the command ends
// with 71 and the one plain line, as when the system refuses a thread. It
// is never an exception that ends the program without a word, nor, in the
// request, one more failed attempt that carries the allocator's text.
#include <gtest/gtest.h>

#include <string>

#include "cli/command_line.h"
#include "platform/fake/fake_platform.h"
#include "platform/sanitizer_annotations.h"
#include "tests/support/skips.h"

namespace {

struct ShortageCase {
  const char* command;
  // The call of the fake platform at which the allocation fails.
  const char* failingCall;
};

class HeapAllocationThatFails : public ::testing::TestWithParam<ShortageCase> {
};

TEST_P(HeapAllocationThatFails, EndsTheCommandWith71AndTheLine) {
  // Their allocators report a failed allocation and end the process
  // themselves; no new handler is ever called.
  if (sanitizer::kInstrumented) {
    SKIP_NOT_APPLICABLE(
        "the sanitizers' allocators never call the new handler");
  }
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto runCommand = [] {
    fake::Scenario scenario;
    scenario.realStandardStreams = true;
    scenario.allocationFailsAt = GetParam().failingCall;
    fake::reset(std::move(scenario));
    const char* const argv[] = {"velk-audio", GetParam().command, nullptr};
    runCommandLine(2, argv);
  };
  EXPECT_EXIT(runCommand(), ::testing::ExitedWithCode(71),
              "^velk-audio: cannot reserve memory: Cannot allocate memory\n$");
}

// The request's row fails inside an attempt, where every other error is
// caught and retried. The watch's fails before its ticks: the main queue
// ends the main thread with an unwinding that a death test takes for an
// exception.
INSTANTIATE_TEST_SUITE_P(
    Commands, HeapAllocationThatFails,
    ::testing::Values(ShortageCase{"check", "authorizationStatusForMediaType("},
                      ShortageCase{"permissions", "TCCAccessPreflight("},
                      ShortageCase{"request-system-audio",
                                   "AudioHardwareCreateProcessTap("},
                      ShortageCase{"watch", "detachNewThread("}),
    [](const auto& info) {
      std::string name = info.param.command;
      std::erase(name, '-');
      return name;
    });

}  // namespace
