// The request when the sound server goes away, or when the request itself
// is killed.
#include <gmock/gmock.h>
#include <signal.h>

#include <thread>

#include "tests/support/sound_server_test.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using SoundServerFaults = SoundServerTest;

ChildOptions requestOptions(const SoundServer& server) {
  ChildOptions options;
  options.arguments = {"request-system-audio"};
  options.environment = server.clientEnvironment();
  return options;
}

TEST_P(SoundServerFaults, RequestRetriesUntilTheServerIsBack) {
  server->stop();
  expectRequestGrantedOnceBack(server->clientEnvironment(),
                               [this] { server->start(); });
  EXPECT_EQ(server->settledList("source-outputs"), "");
}

TEST_P(SoundServerFaults, AKilledRequestLeavesNothingOnTheServer) {
  // The whole request takes some milliseconds; killing it at different
  // moments of it hits the probe while it builds, runs and stops.
  for (int delay = 0; delay < 30; delay += 3) {
    Child request(VELK_AUDIO_PATH, requestOptions(*server));
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    kill(request.pid(), SIGKILL);
    request.wait(5s);
    EXPECT_EQ(server->settledList("source-outputs"), "")
        << "killed at " << delay;
    // pactl lists itself as a client; no client of the program is left.
    EXPECT_THAT(server->settledList("clients"),
                ::testing::Not(::testing::HasSubstr("velk-audio")));
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, SoundServerFaults, everyServer(),
                         serverParamName);

}  // namespace
