// The shipped program beside a real sound server.
#include <gmock/gmock.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/support/sound_server_test.h"
#include "tests/support/temp_folder.h"
#include "tests/support/watch_child.h"

namespace {

using namespace std::chrono_literals;

using ShippedWatch = SoundServerTest;

TEST_P(ShippedWatch, ListsARecorderUntilItEnds) {
  auto watch = startWatch(server->clientEnvironment());
  auto recorder = startParecord();
  // parecord is pacat under another name, and its binary says so.
  EXPECT_EQ(watch->readLine(kWatchLineLimit),
            watchLine({{"pacat", recorder->pid()}}));
  kill(recorder->pid(), SIGTERM);
  recorder->wait(3s);
  EXPECT_EQ(watch->readLine(kWatchLineLimit), kEmptyWatchLine);
  endWatch(*watch);
}

// The other recorder keeps the source busy, so that only the stream's and
// the client's removal tell of the end.
TEST_P(ShippedWatch, ListsTheOtherWhenOneOfTwoRecordersEnds) {
  auto watch = startWatch(server->clientEnvironment());
  auto first = startListedRecorder(*watch);
  auto second = expectASecondRecorderListedNext(*watch, *first);
  kill(first->pid(), SIGTERM);
  first->wait(3s);
  EXPECT_EQ(watch->readLine(kWatchLineLimit),
            watchLine({{"com.example.second", second->pid()}}));
  endWatch(*watch);
}

// A sink that comes while the watch runs brings its monitor: recording
// from it captures no input either.
TEST_P(ShippedWatch, LeavesOutTheMonitorOfASinkThatCameLater) {
  auto watch = startWatch(server->clientEnvironment());
  server->pactl("load-module module-null-sink sink_name=velk_late_sink");
  auto monitor = startClient({"velk_late_sink.monitor"});
  auto recorder =
      startClient({"--application-id=com.example.real", SoundServer::kSource});
  EXPECT_EQ(watch->readLine(kWatchLineLimit),
            watchLine({{"com.example.real", recorder->pid()}}));
  endWatch(*watch);
}

using ShippedWatchOnPipeWire = ShippedWatch;

TEST_P(ShippedWatchOnPipeWire, ListsItsNativeRecorder) {
  auto watch = startWatch(server->clientEnvironment());
  // pw-record speaks PipeWire's own protocol; the watch sees its stream
  // through pipewire-pulse once WirePlumber has linked it. It is pw-cat
  // under another name.
  auto recorder = startPwRecord();
  EXPECT_EQ(watch->readLine(kWatchLineLimit),
            watchLine({{"pw-cat", recorder->pid()}}));
  kill(recorder->pid(), SIGTERM);
  recorder->wait(3s);
  EXPECT_EQ(watch->readLine(kWatchLineLimit), kEmptyWatchLine);
  endWatch(*watch);
}

TEST_P(ShippedWatch, ListsAClientUnderItsApplicationId) {
  auto watch = startWatch(server->clientEnvironment());
  auto recorder = startClient(
      {"--application-id=com.example.recorder", SoundServer::kSource});
  EXPECT_EQ(watch->readLine(kWatchLineLimit),
            watchLine({{"com.example.recorder", recorder->pid()}}));
  endWatch(*watch);
}

TEST_P(ShippedWatch, LeavesOutCorkedStreamsMonitorsAndPlayers) {
  // Streams that come later are read as they come; those that were there
  // before the watch are read when it connects, with the sources then.
  for (const bool streamsFirst : {false, true}) {
    SCOPED_TRACE(streamsFirst ? "streams before the watch" : "watch first");
    // The last pass's streams are gone before this one starts.
    ASSERT_EQ(server->settledList("source-outputs"), "");
    std::unique_ptr<Child> watch;
    if (!streamsFirst) watch = startWatch(server->clientEnvironment());
    auto corked = startClient({"--corked", SoundServer::kSource});
    auto monitor = startClient({std::string(SoundServer::kSink) + ".monitor"});
    auto player = startClient({"--play", SoundServer::kSink});
    if (streamsFirst) watch = startWatch(server->clientEnvironment());
    // Lines come only at changes, so the next one shows that the others
    // never counted as capturing input.
    auto recorder = startClient(
        {"--application-id=com.example.real", SoundServer::kSource});
    EXPECT_EQ(watch->readLine(kWatchLineLimit),
              watchLine({{"com.example.real", recorder->pid()}}));
    endWatch(*watch);
  }
}

TEST_P(ShippedWatch, FollowsAStreamThatIsCorkedAndUncorked) {
  auto watch = startWatch(server->clientEnvironment());
  auto recorder = startClient(
      {"--application-id=com.example.pausing", SoundServer::kSource});
  const std::string listed =
      watchLine({{"com.example.pausing", recorder->pid()}});
  EXPECT_EQ(watch->readLine(kWatchLineLimit), listed);
  recorder->write("cork\n");
  EXPECT_EQ(recorder->readLine(kWatchLineLimit), "corked\n");
  EXPECT_EQ(watch->readLine(kWatchLineLimit), kEmptyWatchLine);
  recorder->write("uncork\n");
  EXPECT_EQ(recorder->readLine(kWatchLineLimit), "uncorked\n");
  EXPECT_EQ(watch->readLine(kWatchLineLimit), listed);
  endWatch(*watch);
}

TEST_P(ShippedWatch, FindsTheServerAgainAfterItComesBack) {
  auto watch = startWatch(server->clientEnvironment());
  auto recorder =
      startClient({"--application-id=com.example.first", SoundServer::kSource});
  EXPECT_EQ(watch->readLine(kWatchLineLimit),
            watchLine({{"com.example.first", recorder->pid()}}));
  server->stop();
  EXPECT_EQ(watch->readLine(kWatchLineLimit), kEmptyWatchLine);
  server->start();
  auto again =
      startClient({"--application-id=com.example.again", SoundServer::kSource});
  EXPECT_EQ(watch->readLine(kWatchLineLimit),
            watchLine({{"com.example.again", again->pid()}}));
  endWatch(*watch);
}

// Without a server a tick only knocks at the sockets that libpulse would
// try; a server that comes at one of them is still found at the next tick.
// One that the client configuration names is none of them, so every tick
// attempts in full.
TEST_P(ShippedWatch, FindsALateServerAtTheNextTick) {
  enum class Named {
    kByPulseServer,
    kSecondInPulseServer,
    kInTheRuntimeFolder,
    kByClientConf
  };
  struct Absence {
    const char* name;
    Named named;
  };
  const Absence absences[] = {
      {"named by PULSE_SERVER", Named::kByPulseServer},
      {"second in PULSE_SERVER's list", Named::kSecondInPulseServer},
      {"in the runtime folder", Named::kInTheRuntimeFolder},
      {"named by client.conf's default-server", Named::kByClientConf}};
  for (const Absence& absence : absences) {
    SCOPED_TRACE(absence.name);
    auto environment = server->clientEnvironment();
    const std::string socket = environment["PULSE_SERVER"].substr(5);
    if (absence.named == Named::kSecondInPulseServer) {
      environment["PULSE_SERVER"] =
          "unix:" + environment["HOME"] + "/nobody-here unix:" + socket;
    } else if (absence.named != Named::kByPulseServer) {
      environment.erase("PULSE_SERVER");
      environment["PULSE_RUNTIME_PATH"] =
          socket.substr(0, socket.rfind('/'));  // where "native" is
    }
    if (absence.named == Named::kByClientConf) {
      // A runtime folder with no socket in it, ever.
      const std::string home = environment["HOME"];
      std::filesystem::create_directories(home + "/elsewhere");
      environment["PULSE_RUNTIME_PATH"] = home + "/elsewhere";
      std::ofstream(home + "/late-client.conf")
          << "default-server = unix:" << socket << "\n";
      environment["PULSE_CLIENTCONFIG"] = home + "/late-client.conf";
    }
    server->stop();
    auto watch = startWatch(environment);
    std::this_thread::sleep_for(2500ms);  // ticks that find nobody
    server->start();
    auto recorder = startClient(
        {"--application-id=com.example.late", SoundServer::kSource});
    // Ticks come once a second: the next one after the recorder, with room.
    EXPECT_EQ(watch->readLine(2500ms),
              watchLine({{"com.example.late", recorder->pid()}}));
    endWatch(*watch);
  }
}

// A client without a stream that comes and goes between two ticks, such as
// pactl, captures nothing: the list stays as it was, and no line flaps.
TEST_P(ShippedWatch, ShortLivedClientsMakeNoLine) {
  auto watch = startWatch(server->clientEnvironment());
  auto first = startListedRecorder(*watch);
  for (int run = 0; run < 3; ++run) {
    EXPECT_THAT(server->pactl("info"), ::testing::HasSubstr("Server Name"));
    std::this_thread::sleep_for(300ms);
  }
  // Nor later: a request that an error answer left pending would hold
  // every check until the server counted as stalled, 3 s on.
  EXPECT_EQ(watch->readLine(4500ms), std::nullopt);
  expectASecondRecorderListedNext(*watch, *first);
  endWatch(*watch);
}

TEST_P(ShippedWatch, WithoutAServerListsNothing) {
  auto watch = startWatch(server->absentEnvironment());
  endWatch(*watch);
  EXPECT_EQ(watch->wait(0s).output, kEmptyWatchLine);
}

// Neither client library is linked: check and permissions load neither,
// and a watch loads both at its first check, the graph's where no PipeWire
// runs too.
TEST_P(ShippedWatch, LoadsTheClientLibrariesOnlyToWatch) {
  const TempFolder folder("velk-loads");
  // What the dynamic loader opened for one run: it tells into a file of the
  // run's own.
  int runs = 0;
  const auto tracing = [&] {
    auto environment = server->clientEnvironment();
    environment["LD_DEBUG"] = "files";
    environment["LD_DEBUG_OUTPUT"] =
        folder.path() + "/run" + std::to_string(++runs);
    return environment;
  };
  const auto opened = [&] {
    std::string all;
    for (const auto& file :
         std::filesystem::directory_iterator(folder.path())) {
      if (file.path().filename().string().starts_with(
              "run" + std::to_string(runs) + ".")) {
        std::ifstream stream(file.path());
        all.append(std::istreambuf_iterator<char>(stream), {});
      }
    }
    return all;
  };
  for (const char* command : {"check", "permissions"}) {
    ChildOptions options;
    options.arguments = {command};
    options.environment = tracing();
    const ChildResult result = runChild(VELK_AUDIO_PATH, options);
    EXPECT_TRUE(result.exited) << command;
    const std::string files = opened();
    EXPECT_THAT(files, ::testing::HasSubstr("file=libc.so.6")) << command;
    EXPECT_THAT(files, ::testing::Not(::testing::HasSubstr("libpulse")))
        << command;
    EXPECT_THAT(files, ::testing::Not(::testing::HasSubstr("libpipewire")))
        << command;
  }
  auto watch = startWatch(tracing());
  endWatch(*watch);
  const std::string files = opened();
  EXPECT_THAT(files, ::testing::HasSubstr("file=libpulse.so.0 "));
  EXPECT_THAT(files, ::testing::HasSubstr("file=libpipewire-0.3.so.0 "));
}

TEST_P(SoundServerTest, RequestSucceedsAtOnceAndLeavesNoStream) {
  ChildOptions options;
  options.arguments = {"request-system-audio"};
  options.environment = server->clientEnvironment();
  const ChildResult result = runChild(VELK_AUDIO_PATH, options);
  EXPECT_TRUE(result.exited);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.error,
            "{\"attempts\":1,\"granted\":true,\"systemAudio\":"
            "\"preflight_unavailable\"}\n");
  EXPECT_EQ(result.output, "");
  EXPECT_EQ(server->settledList("source-outputs"), "");
}

INSTANTIATE_TEST_SUITE_P(Servers, ShippedWatch, everyServer(), serverParamName);
INSTANTIATE_TEST_SUITE_P(Servers, SoundServerTest, everyServer(),
                         serverParamName);
INSTANTIATE_TEST_SUITE_P(Servers, ShippedWatchOnPipeWire,
                         ::testing::Values(ServerKind::kPipeWire),
                         serverParamName);

}  // namespace
