// Without a server, a check of the watch knocks at the sockets that libpulse
// would try, and while nobody answers there it makes no attempt: an attempt
// reads the client configuration and sets up a memory pool and a main loop,
// some fifty system calls a second for as long as the watch runs.
#include <gmock/gmock.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/support/program_copy.h"
#include "tests/support/skips.h"
#include "tests/support/system_call_trace.h"
#include "tests/support/temp_folder.h"
#include "tests/support/unix_socket.h"
#include "tests/support/watch_lines.h"

namespace {

using namespace std::chrono_literals;

enum class Absent { kNamed, kInTheRuntimeFolder, kStaleSocket };

struct Absence {
  const char* name;
  Absent absent;
};

class IdleKnock : public ::testing::TestWithParam<Absence> {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(folder_ + "/runtime/pulse");
    clientConf_ = folder_ + "/client.conf";
    std::ofstream{clientConf_};
    trace_ = folder_ + "/watch.trace";
    options_ = traced(trace_, "openat,timerfd_settime,write", {"watch"});
    options_.environment = {{"HOME", folder_},
                            {"XDG_CONFIG_HOME", folder_ + "/config"},
                            {"XDG_RUNTIME_DIR", folder_ + "/runtime"},
                            {"PULSE_CLIENTCONFIG", clientConf_}};
    options_.unsetEnvironment = {"PULSE_SERVER", "PULSE_RUNTIME_PATH",
                                 "DISPLAY"};
    switch (GetParam().absent) {
      case Absent::kNamed:
        options_.environment["PULSE_SERVER"] =
            "unix:" + folder_ + "/nobody-here";
        break;
      case Absent::kInTheRuntimeFolder:
        break;
      case Absent::kStaleSocket:
        leaveStaleSocket(folder_ + "/runtime/pulse/native");
        break;
    }
  }
  // What a killed server leaves: a socket file that refuses connections.
  static void leaveStaleSocket(const std::string& path) {
    const int descriptor = boundSocket(path, false);
    ASSERT_GE(descriptor, 0) << "cannot bind a socket at " << path;
    close(descriptor);
  }

  const TempFolder temp_{"velk-audio-knock"};
  const std::string& folder_ = temp_.path();
  std::string clientConf_;
  std::string trace_;
  ChildOptions options_;
};

TEST_P(IdleKnock, NoCheckAfterTheFirstAttemptReadsTheClientConfiguration) {
  if (!straceInstalled()) SKIP_MISSING("strace is not installed");
  // LeakSanitizer cannot trace a process that strace traces.
  withoutLeakCheck(options_);
  Child watch("/usr/bin/strace", options_);
  EXPECT_EQ(watch.readLine(5s), kEmptyWatchLine);
  waitForChecksAfterTheFirstLine(trace_, 3);
  watch.closeInput();
  EXPECT_EQ(watch.wait(5s).status, 0);
  const std::string opened = "\"" + clientConf_ + "\"";
  ASSERT_GE(countContaining(tracedCalls(trace_), opened), 1)
      << "the first attempt did not read the client configuration";
  const std::vector<std::string> idle = afterTheFirstLine(tracedCalls(trace_));
  EXPECT_GE(countContaining(idle, "timerfd_settime("), 3);
  EXPECT_EQ(countContaining(idle, opened), 0);
}

// The descriptors that the watch holds, fewest of a few looks: a knock holds
// one for a moment.
std::size_t descriptors(pid_t pid) {
  std::size_t fewest = SIZE_MAX;
  for (int look = 0; look < 3; ++look) {
    const auto entries = std::filesystem::directory_iterator(
        "/proc/" + std::to_string(pid) + "/fd");
    fewest = std::min<std::size_t>(
        fewest, std::distance(std::filesystem::begin(entries),
                              std::filesystem::end(entries)));
    std::this_thread::sleep_for(10ms);
  }
  return fewest;
}

// A descriptor a knock, kept, would run the watch out of descriptors
// within the hour, and then no server would be found.
TEST_P(IdleKnock, KnocksLeaveNoDescriptor) {
  ChildOptions options;
  options.arguments = {"watch"};
  options.environment = options_.environment;
  options.unsetEnvironment = options_.unsetEnvironment;
  Child watch(VELK_AUDIO_PATH, options);
  EXPECT_EQ(watch.readLine(5s), kEmptyWatchLine);
  std::this_thread::sleep_for(1500ms);
  const std::size_t held = descriptors(watch.pid());
  std::this_thread::sleep_for(3s);  // three knocks
  EXPECT_EQ(descriptors(watch.pid()), held);
  watch.closeInput();
  EXPECT_EQ(watch.wait(5s).status, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Absences, IdleKnock,
    ::testing::Values(Absence{"PulseServerSet", Absent::kNamed},
                      Absence{"DefaultRuntimeFolder",
                              Absent::kInTheRuntimeFolder},
                      Absence{"StaleSocket", Absent::kStaleSocket}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
