// What happens between two checks of the shipped watch is seen: a capture
// since the last check is listed at the next one and gone at the one after
// (though its client stays, or its stream now records a monitor),
// and a client that floods the server with changes hides no recorder.
#include <gmock/gmock.h>

#include <algorithm>
#include <iterator>
#include <set>
#include <sstream>
#include <thread>

#include "tests/support/sound_server_test.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Starts a velk-test-recorder with these arguments, waited for until ready.
using StartClient =
    std::function<std::unique_ptr<Child>(std::vector<std::string>)>;

// What a client does within the second after a check, on the test's
// server; the client is returned, ended, corked again or capturing no more.
struct Brief {
  const char* name;
  std::unique_ptr<Child> (*capture)(const StartClient& startClient,
                                    const SoundServer& server);
};

class BetweenChecks
    : public SoundServerTestWith<std::tuple<ServerKind, Brief>> {};

// The indexes of the server's record streams.
std::set<std::string> recordStreams(const SoundServer& server) {
  std::set<std::string> indexes;
  std::istringstream list(server.pactl("list short source-outputs"));
  for (std::string line; std::getline(list, line);) {
    indexes.insert(line.substr(0, line.find('\t')));
  }
  return indexes;
}

// Moves a record stream to the sink's monitor, and waits until the server
// shows it there. PipeWire now and then leaves a stream where it was,
// though it took the move: the move is made again until it shows.
bool movedToTheMonitor(const SoundServer& server, const std::string& stream) {
  const std::string monitor = std::string(SoundServer::kSink) + ".monitor";
  std::string monitorIndex;
  std::istringstream sources(server.pactl("list short sources"));
  for (std::string line; std::getline(sources, line);) {
    if (line.find("\t" + monitor + "\t") != line.npos) {
      monitorIndex = line.substr(0, line.find('\t'));
    }
  }
  const std::string shown = stream + "\t" + monitorIndex + "\t";
  for (const auto patience = Clock::now() + 5s; Clock::now() < patience;) {
    EXPECT_EQ(server.pactl("move-source-output " + stream + " " + monitor), "");
    for (int look = 0; look < 10; ++look) {
      std::istringstream list(server.pactl("list short source-outputs"));
      for (std::string line; std::getline(list, line);) {
        if (line.starts_with(shown)) return true;
      }
      std::this_thread::sleep_for(20ms);
    }
  }
  return false;
}

// The capture lasts 300 ms, far longer than the watch takes to hear of a
// change and ask for it, and ends well before the next check; a move to a
// monitor follows 600 ms of capture.
const Brief kBriefs[] = {
    {"AStreamUncorkedFor300ms",
     [](const StartClient& startClient, const SoundServer&) {
       auto client =
           startClient({"--corked", "--application-id=com.example.brief",
                        SoundServer::kSource});
       client->write("uncork\n");
       EXPECT_EQ(client->readLine(5s), "uncorked\n");
       std::this_thread::sleep_for(300ms);
       client->write("cork\n");
       EXPECT_EQ(client->readLine(5s), "corked\n");
       return client;
     }},
    {"ARecorderThatRan300ms",
     [](const StartClient& startClient, const SoundServer&) {
       auto client = startClient(
           {"--application-id=com.example.brief", SoundServer::kSource});
       std::this_thread::sleep_for(300ms);
       client->closeInput();
       client->wait(3s);
       return client;
     }},
    // The client stays connected: its stream, not the client, is gone.
    {"AStreamClosedAfter300ms",
     [](const StartClient& startClient, const SoundServer&) {
       auto client = startClient(
           {"--application-id=com.example.brief", SoundServer::kSource});
       std::this_thread::sleep_for(300ms);
       client->write("close\n");
       EXPECT_EQ(client->readLine(5s), "closed\n");
       return client;
     }},
    {"AStreamMovedToAMonitorAfter600ms",
     [](const StartClient& startClient, const SoundServer& server) {
       const std::set<std::string> before = recordStreams(server);
       auto client = startClient(
           {"--application-id=com.example.brief", SoundServer::kSource});
       std::set<std::string> added;
       std::ranges::set_difference(recordStreams(server), before,
                                   std::inserter(added, added.end()));
       EXPECT_EQ(added.size(), 1u) << "no one stream of the client's";
       std::this_thread::sleep_for(600ms);
       if (added.size() == 1) {
         EXPECT_TRUE(movedToTheMonitor(server, *added.begin()));
       }
       return client;
     }},
};

TEST_P(BetweenChecks, ACaptureIsListedAtTheNextCheckAndGoneAtTheOneAfter) {
  auto watch = startWatch(server->clientEnvironment());
  // Its line comes just after a check: the capture falls before the next.
  auto first = startListedRecorder(*watch);
  auto brief = std::get<1>(GetParam())
                   .capture(
                       [this](std::vector<std::string> arguments) {
                         return startClient(std::move(arguments));
                       },
                       *server);
  EXPECT_EQ(watch->readLine(kWatchLineLimit),
            watchLine({{"com.example.first", first->pid()},
                       {"com.example.brief", brief->pid()}}));
  EXPECT_EQ(watch->readLine(kWatchLineLimit),
            watchLine({{"com.example.first", first->pid()}}));
  endWatch(*watch);
}

INSTANTIATE_TEST_SUITE_P(Servers, BetweenChecks,
                         ::testing::Combine(everyServer(),
                                            ::testing::ValuesIn(kBriefs)),
                         [](const auto& info) {
                           return std::string(std::get<1>(info.param).name) +
                                  "_" + serverName(std::get<0>(info.param));
                         });

class Flood : public SoundServerTest {};

// A client that records and renames itself 2,000 times a second for 4 s: every
// line meanwhile lists the honest recorder, and so do the lines after it, once
// it has gone. A check that waited for the answers to every change would never
// end, and the server would count as absent after 3 s. (How often its entry
// changes depends on how fast the server passes its changes on: PipeWire,
// flooded so, may tell of them seconds late.)
TEST_P(Flood, HidesNoRecorder) {
  auto watch = startWatch(server->clientEnvironment());
  auto honest = startListedRecorder(*watch);
  auto flooder =
      startProgram(VELK_TEST_FLOODER_PATH, {"2000", "4", "application.id"});
  ASSERT_EQ(flooder->readLine(10s), "ready\n");
  const std::string listed = "{\"bundleId\":\"com.example.first\",\"pid\":" +
                             std::to_string(honest->pid()) + "}";
  const std::string alone = watchLine({{"com.example.first", honest->pid()}});
  std::optional<std::string> line;
  for (const auto patience = Clock::now() + 30s;
       line != alone && Clock::now() < patience;) {
    line = watch->readLine(15s);
    if (!line) break;
    EXPECT_THAT(*line, ::testing::HasSubstr(listed));
  }
  EXPECT_EQ(line, alone) << "the flooder has gone";
  expectASecondRecorderListedNext(*watch, *honest);
  endWatch(*watch);
}

INSTANTIATE_TEST_SUITE_P(Servers, Flood, everyServer(), serverParamName);

}  // namespace
