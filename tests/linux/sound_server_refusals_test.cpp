// What the program must refuse to do with the sound server: start one
// (libpulse autospawns a daemon when a client lets it), or wait on one
// that accepts a connection and never answers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "platform/sanitizer_annotations.h"
#include "tests/support/blocking_file.h"
#include "tests/support/child_process.h"
#include "tests/support/program_copy.h"
#include "tests/support/skips.h"
#include "tests/support/temp_folder.h"
#include "tests/support/unix_socket.h"
#include "tests/support/watch_lines.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A client set up as a user's desktop session would be, with no server
// running: a runtime folder and a home of its own, and a client.conf that
// asks libpulse to start a daemon, whose binary is a stub that leaves a
// mark and fails. libpulse never autospawns for root, so the client runs as
// a user of its own.
class Autospawn : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) {
      SKIP_REFUSED("needs root, to run the client as a user of its own");
    }
    const std::string& folder = copy.folder();
    home = folder + "/home";
    runtime = folder + "/runtime";
    mark = home + "/autospawned";
    std::filesystem::create_directory(home);
    std::filesystem::create_directory(runtime);
    ASSERT_EQ(chown(home.c_str(), user, user), 0);
    ASSERT_EQ(chown(runtime.c_str(), user, user), 0);
    chmod(runtime.c_str(), 0700);
    const std::string stub = folder + "/stub-daemon";
    std::ofstream(stub) << "#!/bin/sh\ntouch '" << mark << "'\nexit 1\n";
    chmod(stub.c_str(), 0755);
    std::ofstream(folder + "/client.conf")
        << "autospawn = yes\ndaemon-binary = " << stub << "\n";
  }

  ChildOptions asUser(std::vector<std::string> arguments) const {
    ChildOptions options;
    options.arguments = std::move(arguments);
    options.userId = user;
    options.environment = {
        {"HOME", home},
        {"XDG_RUNTIME_DIR", runtime},
        {"XDG_CONFIG_HOME", home + "/.config"},
        {"PULSE_CLIENTCONFIG", copy.folder() + "/client.conf"}};
    // With a server named, libpulse would never think of starting one.
    options.unsetEnvironment = {"PULSE_SERVER", "PULSE_RUNTIME_PATH", "DISPLAY",
                                "DBUS_SESSION_BUS_ADDRESS"};
    withoutLeakCheck(options);
    return options;
  }

  const ProgramCopy copy{VELK_AUDIO_PATH};
  const uid_t user = unusedUserId();
  std::string home;
  std::string runtime;
  std::string mark;
};

TEST_F(Autospawn, TheWatchNeverStartsAServer) {
  // The positive control: a client that lets libpulse autospawn, in the same
  // setting, does start the stub.
  runChild("/usr/bin/pactl", asUser({"info"}), "", 10s);
  ASSERT_TRUE(std::filesystem::exists(mark))
      << "pactl did not autospawn here, so this test cannot fail";
  std::filesystem::remove(mark);

  Child watch(copy.path(), asUser({"watch"}));
  EXPECT_EQ(watch.readLine(5s), kEmptyWatchLine);
  // A tick more, which connects again.
  watch.readLine(1200ms);
  watch.closeInput();
  EXPECT_EQ(watch.wait(5s).status, 0);
  EXPECT_FALSE(std::filesystem::exists(mark));
}

// A socket that takes connections into its backlog and never answers.
class MuteServer {
 public:
  MuteServer() {
    if (descriptor_ < 0) throw std::runtime_error("cannot listen on " + path_);
  }
  ~MuteServer() { close(descriptor_); }
  std::string address() const { return "unix:" + path_; }
  const std::string& folder() const { return folder_.path(); }

 private:
  const TempFolder folder_{"velk-audio-mute"};
  const std::string path_ = folder_.path() + "/native";
  const int descriptor_ = boundSocket(path_, true);
};

// Half a second is the bound on every answer; a generous margin on top,
// more in the sanitizer builds, but far less than a bound of seconds.
constexpr std::chrono::milliseconds kWithinTheBound =
    sanitizer::kInstrumented ? 2500ms : 1500ms;

TEST(AnswerBound, AServerThatNeverAnswersCountsAsAbsentWithinTheBound) {
  const MuteServer server;
  ChildOptions options;
  options.arguments = {"watch"};
  options.environment = {{"PULSE_SERVER", server.address()}};
  const auto started = Clock::now();
  Child watch(VELK_AUDIO_PATH, options);
  EXPECT_EQ(watch.readLine(10s), kEmptyWatchLine);
  EXPECT_LT(Clock::now() - started, kWithinTheBound);
  watch.closeInput();
  EXPECT_EQ(watch.wait(5s).status, 0);
}

// A client configuration that blocks whoever opens it, for a while or for
// ever, beside a server that never answers.
struct SlowClientConf {
  const char* name;
  std::optional<std::chrono::milliseconds> opensAfter;  // none: never
};

class SlowClientConfBound : public ::testing::TestWithParam<SlowClientConf> {};

// The first line comes half a second after the file began to block: what
// it took to open counts towards the bound, which a fresh half second for
// the handshake (0.9 s after 0.4 s) or for the context's making (1 s)
// would overrun by far more than the margin.
constexpr std::chrono::milliseconds kBoundAndMargin = 700ms;

TEST_P(SlowClientConfBound, CoversMakingTheContextAndTheHandshakeTogether) {
  const MuteServer server;
  BlockingFile clientConf(server.folder() + "/client.conf");
  ChildOptions options;
  options.arguments = {"watch"};
  options.environment = {
      {"PULSE_SERVER", server.address()},
      {"PULSE_CLIENTCONFIG", server.folder() + "/client.conf"}};
  Child watch(VELK_AUDIO_PATH, options);
  const auto patience = Clock::now() + 10s;
  while (!BlockingFile::waitedForBy(watch.pid()) && Clock::now() < patience) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(BlockingFile::waitedForBy(watch.pid()))
      << "the watch never waited to open client.conf";
  const auto blocked = Clock::now();
  if (const auto after = GetParam().opensAfter) {
    std::this_thread::sleep_until(blocked + *after);
    ASSERT_TRUE(clientConf.release()) << "the watch did not open client.conf";
  }
  EXPECT_EQ(watch.readLine(10s), kEmptyWatchLine);
  EXPECT_LT(Clock::now() - blocked, kBoundAndMargin);
  watch.closeInput();
  EXPECT_EQ(watch.wait(5s).status, 0);
}

INSTANTIATE_TEST_SUITE_P(
    , SlowClientConfBound,
    ::testing::Values(SlowClientConf{"OpensAfterFourTenths", 400ms},
                      SlowClientConf{"NeverOpens", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
