// The mirror of the sound server, in this process: what goes is forgotten
// once a check has seen it go, so that a watch beside clients that come and
// go for days holds no more than the server does; and a flood of changes
// costs a few requests a check.
#include <gmock/gmock.h>
#include <signal.h>

#include <algorithm>
#include <optional>
#include <sstream>
#include <thread>

#include "platform/dispatch.h"
#include "platform/linux/pulse/pulse_connection.h"
#include "platform/linux/pulse/pulse_mirror.h"
#include "platform/linux/pulse/pulse_processes.h"
#include "platform/sanitizer_annotations.h"
#include "tests/support/skips.h"
#include "tests/support/sound_server_test.h"

namespace {

using namespace std::chrono_literals;
using namespace platform::pulse;
using Clock = std::chrono::steady_clock;

// Where the mirror keeps what a kind of client brings.
struct Leaver {
  const char* name;
  bool plays;  // a player of the test's own, else pactl waiting for events
  std::size_t (*count)(const ServerState&);
};

class ServerMirrorTest : public SoundServerTest {
 protected:
  void SetUp() override {
    SoundServerTest::SetUp();
    if (!server) return;
    server->useInThisProcess();
    if (library() == nullptr) SKIP_MISSING("libpulse is not installed");
  }

  // Refreshes the mirror until `count` of its state is `wanted`, for up to
  // 5 s while the server settles.
  static std::size_t awaitCount(ServerMirror& mirror, const Leaver& leaver,
                                std::size_t wanted) {
    const auto deadline = Clock::now() + 5s;
    std::size_t count = 0;
    do {
      EXPECT_TRUE(mirror.refresh());
      count = leaver.count(mirror.state());
      mirror.checked();
      if (count == wanted) break;
      std::this_thread::sleep_for(50ms);
    } while (Clock::now() < deadline);
    return count;
  }
};

TEST_P(ServerMirrorTest, ForgetsWhatWent) {
  const Leaver leavers[] = {
      {"a client", false,
       [](const ServerState& state) { return state.clients.size(); }},
      {"a playback stream", true,
       [](const ServerState& state) { return state.playbackStreams.size(); }},
  };
  Connection connection(*library());
  ServerMirror mirror(connection);
  for (const Leaver& leaver : leavers) {
    SCOPED_TRACE(leaver.name);
    ASSERT_TRUE(mirror.refresh());
    const std::size_t before = leaver.count(mirror.state());
    auto client = leaver.plays ? startClient({"--play", SoundServer::kSink})
                               : startProgram("/usr/bin/pactl", {"subscribe"});
    ASSERT_EQ(awaitCount(mirror, leaver, before + 1), before + 1);
    kill(client->pid(), SIGTERM);
    client->wait(3s);
    EXPECT_EQ(awaitCount(mirror, leaver, before), before);
  }
}

// The index of the object named `name` in `pactl list short <list>`.
std::optional<std::uint32_t> indexOf(const SoundServer& server,
                                     const std::string& list,
                                     const std::string& name) {
  std::istringstream lines(server.pactl("list short " + list));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::uint32_t index;
    std::string named;
    if (fields >> index >> named && named == name) return index;
  }
  return std::nullopt;
}

// A virtual sink's module plays on what is played into it, so the mirror
// knows the module of a sink that a module's stream comes to play into,
// though the sink came after the mirror's first reading, and forgets it
// once no module's stream plays there.
TEST_P(ServerMirrorTest, KnowsTheModuleOfASinkWhileAModulePlaysIntoIt) {
  Connection connection(*library());
  ServerMirror mirror(connection);
  ASSERT_TRUE(mirror.refresh());
  mirror.checked();
  server->pactl("load-module module-null-sink sink_name=velk_master");
  const std::string remap = server->pactl(
      "load-module module-remap-sink sink_name=velk_remapped "
      "master=velk_master");
  const std::string loopback =
      server->pactl(std::string("load-module module-loopback source=") +
                    SoundServer::kSource + " sink=velk_remapped");
  const std::optional<std::uint32_t> sink =
      indexOf(*server, "sinks", "velk_remapped");
  ASSERT_TRUE(sink) << server->pactl("list short sinks");
  const auto module = [&]() -> std::optional<std::string> {
    auto known = mirror.state().sinkModules.find(*sink);
    if (known == mirror.state().sinkModules.end()) return std::nullopt;
    return std::to_string(known->second) + "\n";
  };
  auto deadline = Clock::now() + 5s;
  do {
    ASSERT_TRUE(mirror.refresh());
    mirror.checked();
  } while (module() != remap && Clock::now() < deadline);
  EXPECT_EQ(module(), remap);
  EXPECT_EQ(server->pactl("unload-module " + loopback), "");
  deadline = Clock::now() + 5s;
  do {
    ASSERT_TRUE(mirror.refresh());
    mirror.checked();
  } while (module() && Clock::now() < deadline);
  EXPECT_EQ(module(), std::nullopt);
}

// Whether a check of `mirror` lists `pid` as capturing.
bool capturing(const ServerMirror& mirror, pid_t pid) {
  const std::vector<ProcessObject> objects = processObjects(mirror.state());
  return std::ranges::any_of(objects, [&](const ProcessObject& object) {
    return object.pid == pid && object.runningInput;
  });
}

// Whether the mirror's state shows a record stream of `pid` corked.
bool corked(const ServerState& state, pid_t pid) {
  return std::ranges::any_of(state.recordStreams, [&](const auto& entry) {
    auto client = state.clients.find(entry.second.client);
    return entry.second.corked && client != state.clients.end() &&
           client->second.pid == pid;
  });
}

// How a recorder stops capturing, and whether the mirror has heard of it:
// the server may tell the recorder long before it tells the mirror.
struct Stop {
  const char* name;
  void (*stop)(Child& recorder, const SoundServer& server);
  bool (*heard)(const ServerState& state, pid_t recorder);
};

TEST_P(ServerMirrorTest, ARecorderThatStoppedIsListedAtOneMoreCheck) {
  const Stop stops[] = {
      {"ends",
       [](Child& recorder, const SoundServer& server) {
         recorder.closeInput();
         recorder.wait(3s);
         EXPECT_EQ(server.settledList("source-outputs"), "");
       },
       [](const ServerState&, pid_t) { return true; }},
      {"corks",
       [](Child& recorder, const SoundServer&) {
         recorder.write("cork\n");
         EXPECT_EQ(recorder.readLine(5s), "corked\n");
       },
       corked},
  };
  Connection connection(*library());
  ServerMirror mirror(connection);
  for (const Stop& stop : stops) {
    SCOPED_TRACE(stop.name);
    auto recorder = startClient({SoundServer::kSource});
    const pid_t pid = recorder->pid();
    auto deadline = Clock::now() + 5s;
    bool listed = false;
    while (!listed && Clock::now() < deadline) {
      ASSERT_TRUE(mirror.refresh());
      listed = capturing(mirror, pid);
      mirror.checked();
    }
    ASSERT_TRUE(listed);
    stop.stop(*recorder, *server);
    // It captured since the last check. The checks until the mirror hears
    // of the stop may list it too; the one after that does not.
    ASSERT_TRUE(mirror.refresh());
    EXPECT_TRUE(capturing(mirror, pid)) << "at the next check";
    deadline = Clock::now() + 5s;
    while (!stop.heard(mirror.state(), pid) && Clock::now() < deadline) {
      mirror.checked();
      ASSERT_TRUE(mirror.refresh());
    }
    mirror.checked();
    ASSERT_TRUE(mirror.refresh());
    EXPECT_FALSE(capturing(mirror, pid)) << "once the stop is known";
    mirror.checked();
  }
}

// A client that changes as fast as the server takes it: each check asks
// for it at most three times (again for what changed after the last
// interval's asking, then for its first two changes since) and makes its
// round trip; the check ends although the changes do not.
TEST_P(ServerMirrorTest, AFloodOfChangesCostsAFewRequestsACheck) {
  Connection connection(*library());
  ServerMirror mirror(connection);
  ASSERT_TRUE(mirror.refresh());
  mirror.checked();
  auto flooder = startProgram(VELK_TEST_FLOODER_PATH, {"0", "0", "--silent"});
  ASSERT_EQ(flooder->readLine(10s), "ready\n");
  for (int check = 0; check < 5; ++check) {
    std::this_thread::sleep_for(200ms);
    const std::uint64_t before = mirror.requestsSent();
    EXPECT_TRUE(mirror.refresh());
    mirror.checked();
    EXPECT_LE(mirror.requestsSent() - before, 4u) << "check " << check;
  }
}

// Runs `work` on `queue` and waits for it to end. The work takes the
// connection over from the turns served before it, and hands it over to
// those after, as the watch's checks do: libdispatch's own ordering is
// hidden from ThreadSanitizer.
template <typename Work>
void onQueue(dispatch_queue_t queue, Connection& connection, Work work) {
  struct Context {
    Connection& connection;
    Work& work;
  } context{connection, work};
  dispatch_sync_f(queue, &context, [](void* data) {
    auto& [connection, work] = *static_cast<Context*>(data);
    sanitizer::takeOver(&connection);
    work();
    sanitizer::handOver(&connection);
  });
}

// Served between checks, a client that changes 200 times a second leaves
// the loop with nothing to do at nearly every turn: a turn reads what came
// and then pauses, instead of running the loop to its cap and coming back
// at once, which would cost a core a tenth of its time.
TEST_P(ServerMirrorTest, AFloodOfChangesIsServedInTurnsThatDrain) {
  dispatch_queue_t queue = dispatch_queue_create("velk-audio.test", nullptr);
  Connection connection(*library());
  ServerMirror mirror(connection);
  bool refreshed = false;
  onQueue(queue, connection, [&] {
    connection.serveOn(queue);
    refreshed = mirror.refresh();
    mirror.checked();
  });
  ASSERT_TRUE(refreshed);
  auto flooder = startClient({"--play", "--flood=200", SoundServer::kSink});
  std::uint64_t turns = 0;
  std::uint64_t drained = 0;
  for (const auto patience = Clock::now() + 20s;
       turns < 40 && Clock::now() < patience;) {
    std::this_thread::sleep_for(100ms);
    onQueue(queue, connection, [&] {
      refreshed = mirror.refresh();
      mirror.checked();
      turns = connection.turnsServed();
      drained = connection.turnsDrained();
    });
    EXPECT_TRUE(refreshed);
  }
  ASSERT_GE(turns, 40u) << "the flood was not served between checks";
  EXPECT_GT(drained * 2, turns) << drained << " of " << turns << " drained";
  // A pause that a turn began ends on the queue: the connection must be
  // there until it has.
  onQueue(queue, connection, [&] { connection.reset(); });
  dispatch_semaphore_t ended = dispatch_semaphore_create(0);
  dispatch_after_f(
      dispatch_time(DISPATCH_TIME_NOW, 200'000'000), queue, ended,
      [](void* semaphore) {
        dispatch_semaphore_signal(static_cast<dispatch_semaphore_t>(semaphore));
      });
  dispatch_semaphore_wait(ended, DISPATCH_TIME_FOREVER);
  dispatch_release(ended);
  sanitizer::takeOver(&connection);
  dispatch_release(queue);
}

INSTANTIATE_TEST_SUITE_P(Servers, ServerMirrorTest, everyServer(),
                         serverParamName);

}  // namespace
