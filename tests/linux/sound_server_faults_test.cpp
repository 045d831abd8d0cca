// The request when the sound server goes away, or when the request itself
// is killed.
#include <gmock/gmock.h>
#include <signal.h>
#include <sys/syscall.h>

#include <fstream>
#include <thread>

#include "tests/support/sound_server_test.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

ChildOptions requestOptions(const SoundServer& server) {
  ChildOptions options;
  options.arguments = {"request-system-audio"};
  options.environment = server.clientEnvironment();
  return options;
}

// A list of the server's once it no longer shows what the program left,
// waiting a little for the server to notice a killed client.
std::string settled(const SoundServer& server, const std::string& list) {
  std::string shown;
  const auto deadline = Clock::now() + 2s;
  do {
    shown = server.pactl("list short " + list);
    if (shown.find("velk-audio") == std::string::npos &&
        (list != "source-outputs" || shown.empty())) {
      break;
    }
    std::this_thread::sleep_for(20ms);
  } while (Clock::now() < deadline);
  return shown;
}

// Whether the process's main thread is asleep in a sleep call: the request
// between two attempts.
bool sleepingBetweenAttempts(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/syscall");
  long number = -1;
  return file >> number &&
         (number == SYS_clock_nanosleep || number == SYS_nanosleep);
}

TEST_F(SoundServerTest, RequestRetriesUntilTheServerIsBack) {
  server->stop();
  Child request(VELK_AUDIO_PATH, requestOptions(*server));
  // The server comes back once the first attempt has failed, however slow
  // the machine.
  const auto deadline = Clock::now() + 10s;
  bool failedOnce = false;
  while (!(failedOnce = sleepingBetweenAttempts(request.pid())) &&
         Clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(failedOnce);
  const auto asleep = Clock::now();
  server->start();
  // An attempt a second while the server was starting, and one more.
  const auto starting =
      std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - asleep);
  const ChildResult result = request.wait(10s + starting);
  EXPECT_TRUE(result.exited);
  EXPECT_EQ(result.status, 0);
  EXPECT_THAT(result.error,
              ::testing::MatchesRegex("\\{\"attempts\":[0-9]+,\"granted\":true,"
                                      "\"systemAudio\":\"preflight_"
                                      "unavailable\"\\}\n"));
  const int attempts = std::stoi(result.error.substr(12));
  EXPECT_GE(attempts, 2);
  EXPECT_LE(attempts, 3 + starting.count());
  EXPECT_EQ(settled(*server, "source-outputs"), "");
}

TEST_F(SoundServerTest, AKilledRequestLeavesNothingOnTheServer) {
  // The whole request takes some milliseconds; killing it at different
  // moments of it hits the probe while it builds, runs and stops.
  for (int delay = 0; delay < 30; delay += 3) {
    Child request(VELK_AUDIO_PATH, requestOptions(*server));
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    kill(request.pid(), SIGKILL);
    request.wait(5s);
    EXPECT_EQ(settled(*server, "source-outputs"), "") << "killed at " << delay;
    // pactl lists itself as a client; no client of the program is left.
    EXPECT_THAT(settled(*server, "clients"),
                ::testing::Not(::testing::HasSubstr("velk-audio")));
  }
}

}  // namespace
