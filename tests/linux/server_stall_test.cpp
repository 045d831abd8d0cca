// A sound server that is slow is not absent: the watch answers from what it
// last knew for a while. One that refuses or never answers the handshake is
// absent at once.
#include <gmock/gmock.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/support/reply_holding_relay.h"
#include "tests/support/sound_server_test.h"
#include "tests/support/temp_folder.h"
#include "tests/support/unix_socket.h"
#include "tests/support/watch_child.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What a check may take past its moment, well short of the 0.5 s of an
// answer bound waited out after the stall bound has passed.
constexpr std::chrono::milliseconds kCheckMargin = 250ms;

class ServerStall : public SoundServerTest {
 protected:
  void TearDown() override {
    if (server) server->resume();
  }

  void pause() { server->pause(); }
  void resume() { server->resume(); }

  std::string runtime() const {
    return server->clientEnvironment().at("XDG_RUNTIME_DIR");
  }
  std::string serverPath() const {
    return server->clientEnvironment()
        .at("PULSE_SERVER")
        .substr(strlen("unix:"));
  }
  std::string relayPath() const { return runtime() + "/relay"; }

  // What a client needs to reach the server through a relay at
  // relayPath().
  std::map<std::string, std::string> relayedEnvironment() const {
    // Shared memory would pass descriptors beside the bytes, past the relay.
    const std::filesystem::path config = runtime() + "/relay-config";
    std::filesystem::create_directories(config / "pulse");
    std::ofstream(config / "pulse" / "client.conf")
        << "enable-shm = no\nenable-memfd = no\n";
    std::map<std::string, std::string> relayed = server->clientEnvironment();
    relayed["PULSE_SERVER"] = "unix:" + relayPath();
    relayed["XDG_CONFIG_HOME"] = config;
    return relayed;
  }
};

TEST_P(ServerStall, UnderASecondGivesNoLine) {
  auto watch = startWatch(server->clientEnvironment());
  auto first = startListedRecorder(*watch);
  // A check that begins in the first 0.4 s of a stall waits out the answer
  // bound. The stalls begin 1.35 s apart, so that one of the three catches
  // the watch's once-a-second check, wherever its ticks are.
  for (int stall = 0; stall < 3; ++stall) {
    pause();
    std::this_thread::sleep_for(900ms);
    resume();
    std::this_thread::sleep_for(450ms);
  }
  expectASecondRecorderListedNext(*watch, *first);
  endWatch(*watch);
}

// A stall of 1.6 s holds one check past its answer bound, wherever the
// ticks are; the answer that follows ends it, so that the stall bound
// counts from the next stall, not from this one.
TEST_P(ServerStall, AnAnswerEndsTheStall) {
  auto watch = startWatch(server->clientEnvironment());
  auto first = startListedRecorder(*watch);
  pause();
  std::this_thread::sleep_for(1600ms);
  resume();
  EXPECT_EQ(watch->readLine(4s), std::nullopt);
  expectASecondRecorderListedNext(*watch, *first);
  endWatch(*watch);
}

TEST_P(ServerStall, PastThreeSecondsTheServerIsAbsentUntilItAnswersAgain) {
  auto watch = startWatch(server->clientEnvironment());
  auto recorder =
      startClient({"--application-id=com.example.rec", SoundServer::kSource});
  const std::string listed = watchLine({{"com.example.rec", recorder->pid()}});
  EXPECT_EQ(watch->readLine(kWatchLineLimit), listed);

  const auto stopped = Clock::now();
  pause();
  EXPECT_EQ(watch->readLine(6s), watchLine({}));
  const auto absentAfter = Clock::now() - stopped;
  // A request that the server had begun to read may be a little older than
  // the stop.
  EXPECT_GE(absentAfter, 2900ms);
  EXPECT_LT(absentAfter, 5s) << "the server was still stopped";
  // Its last word came at the check that listed the recorder, just before
  // the stop: the stall counts from there, not from the first check that
  // went unanswered, so the third check after it, 3 s after the last word,
  // declares the server absent without waiting out another answer bound.
  EXPECT_LT(absentAfter, 3s + kCheckMargin) << "counted from a later check";
  std::this_thread::sleep_until(stopped + 5s);
  resume();
  EXPECT_EQ(watch->readLine(kWatchLineLimit), listed);
  endWatch(*watch);
}

// A server that is killed drops the connection: the check after it finds
// it gone at once, without waiting out the answer bound.
TEST_P(ServerStall, AKilledServerIsAbsentAtTheNextCheck) {
  auto watch = startWatch(server->clientEnvironment());
  auto recorder = startListedRecorder(*watch);
  // Just after the check that wrote the line; the next is a second on.
  const auto stopped = Clock::now();
  server->stop();
  EXPECT_EQ(watch->readLine(kWatchLineLimit), watchLine({}));
  EXPECT_LT(Clock::now() - stopped, 1s + kCheckMargin);
  server->start();
  endWatch(*watch);
}

// A server whose answers lag far past the stall bound, but which tells of
// every change meanwhile, is slow, not absent: the watch reaches it through
// a relay that holds its answers back for 6 s while a client changes
// twenty times a second. (The watch's own recorders reach the server
// directly, so no process vouches for them through the relay's address.)
TEST_P(ServerStall, ChangeEventsWithoutAnswersKeepTheServerPresent) {
  ReplyHoldingRelay relay(relayPath(), serverPath());
  ASSERT_TRUE(relay.listening());
  auto watch = startWatch(relayedEnvironment());
  auto first =
      startClient({"--application-id=com.example.first", SoundServer::kSource});
  const std::string listed = watchLine({{"com.example.first", 0}});
  ASSERT_EQ(watch->readLine(kWatchLineLimit), listed);
  auto changing = startClient({"--play", "--flood=20", SoundServer::kSink});
  relay.holdAnswers();
  EXPECT_EQ(watch->readLine(6s), std::nullopt) << "counted absent";
  relay.passAnswers();
  auto second = startClient(
      {"--application-id=com.example.second", SoundServer::kSource});
  EXPECT_EQ(watch->readLine(kWatchLineLimit),
            watchLine({{"com.example.first", 0}, {"com.example.second", 0}}));
  endWatch(*watch);
}

// What changes while the request for it is on the way is asked for again
// once that is answered: the answer tells of the object as the server had
// it then, before the change. Here the server has answered for the first
// change before the second comes, and the watch hears of the second before
// it reads that answer. (Through the relay no process vouches for the
// client, so it is listed under pid 0.)
TEST_P(ServerStall, AChangeWhileItsRequestIsOnTheWayIsAskedForAgain) {
  ReplyHoldingRelay relay(relayPath(), serverPath());
  ASSERT_TRUE(relay.listening());
  auto watch = startWatch(relayedEnvironment());
  auto client =
      startClient({"--application-id=com.example.first", SoundServer::kSource});
  ASSERT_EQ(watch->readLine(kWatchLineLimit),
            watchLine({{"com.example.first", 0}}));
  relay.holdAnswers();
  const std::size_t answered =
      relay.answersHeldTo(ReplyHoldingRelay::kGetClientInfo);
  client->write("property application.id=com.example.second\n");
  ASSERT_EQ(client->readLine(kWatchLineLimit), "updated\n");
  const auto deadline = Clock::now() + 5s;
  while (relay.answersHeldTo(ReplyHoldingRelay::kGetClientInfo) == answered &&
         Clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_GT(relay.answersHeldTo(ReplyHoldingRelay::kGetClientInfo), answered)
      << "the watch did not ask for the client that changed";
  const std::size_t events = relay.eventsPassed();
  client->write("property application.id=com.example.third\n");
  ASSERT_EQ(client->readLine(kWatchLineLimit), "updated\n");
  while (relay.eventsPassed() == events && Clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_GT(relay.eventsPassed(), events) << "the second change was not told";
  relay.passAnswers();
  EXPECT_TRUE(readUntilLine(*watch, watchLine({{"com.example.third", 0}})))
      << "the second change was never asked for";
  endWatch(*watch);
}

// A peer at the server's address that is no server.
struct Peer {
  const char* name;
  bool listens;  // false: the connection is refused
};

class NoServer : public ::testing::TestWithParam<Peer> {
 protected:
  void SetUp() override {
    peer_ = boundSocket(path_, GetParam().listens);
    ASSERT_GE(peer_, 0) << "cannot bind a socket at " << path_;
  }
  void TearDown() override {
    if (peer_ >= 0) close(peer_);
  }

  const TempFolder temp_{"velk-audio-peer"};
  const std::string& folder_ = temp_.path();
  const std::string path_ = folder_ + "/peer";
  int peer_ = -1;
};

TEST_P(NoServer, IsAbsentWithinTheAnswerBound) {
  const std::map<std::string, std::string> environment = {
      {"PULSE_SERVER", "unix:" + path_},
      {"XDG_RUNTIME_DIR", folder_},
      {"HOME", folder_},
  };
  const auto started = Clock::now();
  auto watch = startWatch(environment);
  // Half a second and the start of the program, far from the 3 s that a
  // connected server is waited for.
  EXPECT_LT(Clock::now() - started, 2s);
  endWatch(*watch);
}

INSTANTIATE_TEST_SUITE_P(Servers, ServerStall, everyServer(), serverParamName);
INSTANTIATE_TEST_SUITE_P(Peers, NoServer,
                         ::testing::Values(Peer{"Refusing", false},
                                           Peer{"Silent", true}),
                         [](const auto& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
