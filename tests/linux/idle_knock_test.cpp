// Without a server, a check of the watch knocks at the sockets that libpulse
// would try, and while nobody answers there it makes no attempt: an attempt
// reads the client configuration and sets up a memory pool and a main loop,
// some fifty system calls a second for as long as the watch runs.
#include <gmock/gmock.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/support/program_copy.h"
#include "tests/support/system_call_trace.h"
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
    char pathTemplate[] = "/tmp/velk-audio-knock-XXXXXX";
    ASSERT_NE(mkdtemp(pathTemplate), nullptr);
    folder_ = pathTemplate;
    std::filesystem::create_directories(folder_ + "/runtime/pulse");
    clientConf_ = folder_ + "/client.conf";
    std::ofstream{clientConf_};
    options_ = traced(folder_ + "/watch.trace", "openat,timerfd_settime,write",
                      {"watch"});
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
  void TearDown() override {
    std::error_code ignored;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
  }

  // What a killed server leaves: a socket file that refuses connections.
  static void leaveStaleSocket(const std::string& path) {
    const int descriptor = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof(address.sun_path) - 1);
    ASSERT_EQ(bind(descriptor, reinterpret_cast<sockaddr*>(&address),
                   sizeof(address)),
              0);
    close(descriptor);
  }

  std::string folder_;
  std::string clientConf_;
  ChildOptions options_;
};

TEST_P(IdleKnock, NoCheckAfterTheFirstAttemptReadsTheClientConfiguration) {
  if (!straceInstalled()) GTEST_SKIP() << "strace is not installed";
  // LeakSanitizer cannot trace a process that strace traces.
  withoutLeakCheck(options_);
  Child watch("/usr/bin/strace", options_);
  EXPECT_EQ(watch.readLine(5s), kEmptyWatchLine);
  const std::string trace = options_.arguments[3];
  // The calls after the first line, that of the first attempt.
  auto afterTheFirstLine = [&] {
    std::vector<std::string> calls = tracedCalls(trace);
    auto written = std::find_if(calls.begin(), calls.end(), [](auto& call) {
      return call.find("write(1, \"{") != std::string::npos;
    });
    return std::vector<std::string>(
        written == calls.end() ? calls.end() : written + 1, calls.end());
  };
  // Each check sets the watch's timer for the next one.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (countContaining(afterTheFirstLine(), "timerfd_settime(") < 3 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
  }
  watch.closeInput();
  EXPECT_EQ(watch.wait(5s).status, 0);
  const std::string opened = "\"" + clientConf_ + "\"";
  ASSERT_GE(countContaining(tracedCalls(trace), opened), 1)
      << "the first attempt did not read the client configuration";
  const std::vector<std::string> idle = afterTheFirstLine();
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
