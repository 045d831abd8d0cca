// Real programs that take the microphone's input through PipeWire's graph,
// each beside an honest recorder: the watch lists every process that does,
// once, under the pid that the daemon read from its socket, and the honest
// recorder keeps its own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>
#include <utility>

#include "tests/support/sound_server_test.h"
#include "tests/support/watch_child.h"

namespace {

using namespace std::chrono_literals;

// What a line lists, in any order: the routes add their entries in an
// order of their own.
using Entries = std::multiset<std::pair<std::string, int>>;

Entries entriesOf(const std::string& line) {
  Entries entries;
  const auto event = nlohmann::json::parse(line, nullptr, false);
  if (!event.is_object() || !event.contains("processes")) return entries;
  for (const auto& process : event["processes"]) {
    entries.emplace(process["bundleId"].get<std::string>(),
                    process["pid"].get<int>());
  }
  return entries;
}

// Reads lines until one lists `expected`: whether one did within `limit`.
bool readUntilListed(Child& watch, const Entries& expected,
                     std::chrono::milliseconds limit = 10s,
                     std::vector<std::string>* seen = nullptr) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - Clock::now());
    const std::optional<std::string> line = watch.readLine(left);
    if (!line) return false;
    if (seen != nullptr) seen->push_back(*line);
    if (entriesOf(*line) == expected) return true;
  }
  return false;
}

// How the row takes the input.
enum class Program {
  kPwRecord,         // pw-record of the source
  kJackRec,          // jackd2's recorder through pw-jack, of the source
  kEcasound,         // ecasound through pw-jack, of the source
  kPwLoopback,       // pw-loopback from the source into a null sink, and
                     // parecord of that sink's monitor
  kPwLink,           // pw-link from the source to a null sink, and parecord
                     // of that sink's monitor
  kModuleLoopback,   // a loopback module from the source into a null sink,
                     // and parecord of that sink's monitor
  kClaimOfTheHonest  // pw-record whose client claims the honest recorder's
                     // pid as its application.process.id
};

struct Row {
  const char* name;
  ServerKind kind;
  Program program;
};

const Row kRows[] = {
    {"PwRecordWithoutPipewirePulse", ServerKind::kPipeWireNative,
     Program::kPwRecord},
    {"PwRecord", ServerKind::kPipeWire, Program::kPwRecord},
    {"JackRec", ServerKind::kPipeWireNative, Program::kJackRec},
    {"JackRecBesidePipewirePulse", ServerKind::kPipeWire, Program::kJackRec},
    {"Ecasound", ServerKind::kPipeWireNative, Program::kEcasound},
    {"PwLoopbackIntoANullSink", ServerKind::kPipeWire, Program::kPwLoopback},
    {"PwLinkIntoANullSink", ServerKind::kPipeWire, Program::kPwLink},
    {"ModuleLoopbackIntoANullSink", ServerKind::kPipeWire,
     Program::kModuleLoopback},
    {"ClaimOfTheHonestRecordersPid", ServerKind::kPipeWireNative,
     Program::kClaimOfTheHonest},
};

// The server that the row runs on, for the fixture.
ServerKind serverKindOf(const Row& row) { return row.kind; }

constexpr const char* kNullSink = "velk_loop";

class PipeWireRoute : public SoundServerTestWith<Row> {
 protected:
  void SetUp() override {
    for (const char* tool : {"pw-jack", "jack_rec", "ecasound", "pw-loopback",
                             "pw-link", "pw-record"}) {
      if (!std::filesystem::exists(std::string("/usr/bin/") + tool)) {
        SKIP_MISSING(std::string(tool) + " is not installed");
      }
    }
    SoundServerTestWith<Row>::SetUp();
    char folder[] = "/tmp/velk-pipewire-route-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    folder_ = folder;
  }

  void TearDown() override {
    programs_.clear();
    if (!folder_.empty()) std::filesystem::remove_all(folder_);
  }

  Child& start(const std::string& path, std::vector<std::string> arguments,
               std::map<std::string, std::string> extra = {}) {
    ChildOptions options;
    options.arguments = std::move(arguments);
    options.environment = server->clientEnvironment();
    for (auto& [name, value] : extra) options.environment[name] = value;
    programs_.push_back(std::make_unique<Child>(path, options));
    return *programs_.back();
  }

  Child& pwRecord(std::map<std::string, std::string> extra = {}) {
    return start("/usr/bin/pw-record",
                 {"--target", SoundServer::kSource, "/dev/null"},
                 std::move(extra));
  }

  Child& parecordOfTheNullSinksMonitor() {
    return start("/usr/bin/parecord",
                 {std::string("--device=") + kNullSink + ".monitor", "--raw",
                  "/dev/null"});
  }

  void loadNullSink() {
    const std::string loaded = server->pactl(
        std::string("load-module module-null-sink sink_name=") + kNullSink);
    ASSERT_THAT(loaded, ::testing::MatchesRegex("[0-9]+\n")) << loaded;
  }

  // What the row starts, and the entries that it adds.
  Entries startRow() {
    switch (GetParam().program) {
      case Program::kPwRecord: {
        Child& recorder = pwRecord();
        return {{"pw-cat", recorder.pid()}};
      }
      case Program::kJackRec: {
        Child& recorder =
            start("/usr/bin/pw-jack",
                  {"jack_rec", "-f", folder_ + "/recording.wav", "-d", "3600",
                   std::string(SoundServer::kSource) + ":capture_MONO"});
        return {{"jack_rec", recorder.pid()}};
      }
      case Program::kEcasound: {
        Child& recorder =
            start("/usr/bin/pw-jack",
                  {"ecasound", "-q",
                   std::string("-i:jack,") + SoundServer::kSource, "-o:null"});
        return {{"ecasound", recorder.pid()}};
      }
      case Program::kPwLoopback: {
        loadNullSink();
        Child& loopback =
            start("/usr/bin/pw-loopback",
                  {"--capture", SoundServer::kSource, "--playback", kNullSink});
        Child& recorder = parecordOfTheNullSinksMonitor();
        return {{"pw-loopback", loopback.pid()}, {"pacat", recorder.pid()}};
      }
      case Program::kPwLink: {
        loadNullSink();
        // The link outlives pw-link, which ends once it is made.
        ChildOptions options;
        options.arguments = {
            std::string(SoundServer::kSource) + ":capture_MONO",
            std::string(kNullSink) + ":playback_FL"};
        options.environment = server->clientEnvironment();
        const ChildResult linked = runChild("/usr/bin/pw-link", options);
        EXPECT_EQ(linked.status, 0) << linked.error;
        Child& recorder = parecordOfTheNullSinksMonitor();
        return {{"pacat", recorder.pid()}};
      }
      case Program::kModuleLoopback: {
        loadNullSink();
        const std::string loaded =
            server->pactl(std::string("load-module module-loopback source=") +
                          SoundServer::kSource + " sink=" + kNullSink);
        EXPECT_THAT(loaded, ::testing::MatchesRegex("[0-9]+\n")) << loaded;
        Child& recorder = parecordOfTheNullSinksMonitor();
        return {{"pacat", recorder.pid()}};
      }
      case Program::kClaimOfTheHonest: {
        // A client's properties come from its configuration too: one of its
        // own names the honest recorder's process.
        const std::string config = folder_ + "/config";
        for (const char* file : {"client.conf.d", "client-rt.conf.d"}) {
          std::filesystem::create_directories(config + "/pipewire/" + file);
          std::ofstream(config + "/pipewire/" + file + "/claim.conf")
              << "context.properties = { application.process.id = " << honest_
              << " }\n";
        }
        Child& recorder = pwRecord({{"XDG_CONFIG_HOME", config}});
        return {{"pw-cat", recorder.pid()}};
      }
    }
    return {};
  }

  std::string folder_;
  pid_t honest_ = 0;
  std::vector<std::unique_ptr<Child>> programs_;
};

TEST_P(PipeWireRoute, ListsEveryProcessThatTakesInputUnderItsPid) {
  auto watch = startWatch(server->clientEnvironment());
  Child& honest = pwRecord();
  honest_ = honest.pid();
  const Entries alone = {{"pw-cat", honest.pid()}};
  ASSERT_TRUE(readUntilListed(*watch, alone));
  Entries expected = alone;
  expected.merge(startRow());
  std::vector<std::string> seen;
  EXPECT_TRUE(readUntilListed(*watch, expected, 10s, &seen))
      << ::testing::PrintToString(seen);
  // It stays so: nothing else is listed at later checks.
  EXPECT_EQ(watch->readLine(2500ms), std::nullopt);
  programs_.clear();
  EXPECT_TRUE(readUntilListed(*watch, {}));
  endWatch(*watch);
}

INSTANTIATE_TEST_SUITE_P(Programs, PipeWireRoute, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return info.param.name; });

class PipeWireNative : public SoundServerTest {
 protected:
  // A pw-record whose node is velk_brief.
  std::unique_ptr<Child> startBriefRecorder() {
    return startProgram("/usr/bin/pw-record",
                        {"--target", SoundServer::kSource, "--properties",
                         "{ node.name = velk_brief }", "/dev/null"});
  }

  // Whether pw-link shows a link into velk_brief's input within 5 s.
  bool waitForTheBriefRecordersLink() {
    ChildOptions options;
    options.arguments = {"--links"};
    options.environment = server->clientEnvironment();
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (runChild("/usr/bin/pw-link", options)
              .output.find("-> velk_brief:input") != std::string::npos) {
        return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
};

// A recording that begins and ends between two checks is listed at the
// next one, under the pid it had, and then goes.
TEST_P(PipeWireNative, ACaptureBetweenTwoChecksIsListedAtTheNext) {
  auto watch = startWatch(server->clientEnvironment());
  auto honest = startPwRecord();
  const Entries alone = {{"pw-cat", honest->pid()}};
  ASSERT_TRUE(readUntilListed(*watch, alone));
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto brief = startBriefRecorder();
    const pid_t pid = brief->pid();
    // Until the graph has linked it, and for 300 ms since.
    ASSERT_TRUE(waitForTheBriefRecordersLink());
    std::this_thread::sleep_for(300ms);
    brief.reset();
    Entries both = alone;
    both.emplace("pw-cat", pid);
    EXPECT_TRUE(readUntilListed(*watch, both)) << "attempt " << attempt;
    EXPECT_TRUE(readUntilListed(*watch, alone)) << "attempt " << attempt;
  }
  endWatch(*watch);
}

// A stream whose link was active while its node never ran took nothing: it
// is listed only once it runs, and goes once paused again.
TEST_P(PipeWireNative, AStreamIsListedOnlyWhileItsNodeRuns) {
  auto watch = startWatch(server->clientEnvironment());
  auto honest = startPwRecord();
  const Entries alone = {{"pw-cat", honest->pid()}};
  ASSERT_TRUE(readUntilListed(*watch, alone));
  auto paused =
      startProgram(VELK_TEST_PAUSED_STREAM_PATH, {SoundServer::kSource});
  ASSERT_EQ(paused->readLine(10s), "paused\n");
  const std::pair<std::string, int> itsEntry = {"velk-test-paused-stream",
                                                paused->pid()};
  // Lines come only at changes: those up to the one that a second recorder
  // brings show that the paused stream never counted.
  auto second = startPwRecord();
  Entries both = alone;
  both.emplace("pw-cat", second->pid());
  std::vector<std::string> seen;
  EXPECT_TRUE(readUntilListed(*watch, both, 10s, &seen))
      << ::testing::PrintToString(seen);
  for (const std::string& line : seen) {
    EXPECT_FALSE(entriesOf(line).contains(itsEntry)) << line;
  }
  paused->write("activate\n");
  ASSERT_EQ(paused->readLine(10s), "active\n");
  Entries all = both;
  all.insert(itsEntry);
  EXPECT_TRUE(readUntilListed(*watch, all));
  paused->write("pause\n");
  ASSERT_EQ(paused->readLine(10s), "paused\n");
  EXPECT_TRUE(readUntilListed(*watch, both));
  endWatch(*watch);
}

// No pulse server, and the daemon gone: nothing is listed and nothing is
// said; the daemon that comes back is found again.
TEST_P(PipeWireNative, ADaemonThatGoesAndComesBackIsFoundAgain) {
  auto watch = startWatch(server->clientEnvironment());
  auto honest = startPwRecord();
  ASSERT_TRUE(readUntilListed(*watch, {{"pw-cat", honest->pid()}}));
  honest.reset();
  server->stop();
  EXPECT_TRUE(readUntilListed(*watch, {}));
  server->start();
  auto again = startPwRecord();
  EXPECT_TRUE(readUntilListed(*watch, {{"pw-cat", again->pid()}}, 15s));
  endWatch(*watch);
}

// A daemon that stops answering is answered for from the copy, and counts
// as absent once it has been silent past the bound; it is found again when
// it answers.
TEST_P(PipeWireNative, AStalledDaemonIsAbsentPastTheBoundUntilItAnswers) {
  auto watch = startWatch(server->clientEnvironment());
  auto honest = startPwRecord();
  const Entries alone = {{"pw-cat", honest->pid()}};
  ASSERT_TRUE(readUntilListed(*watch, alone));
  const auto paused = std::chrono::steady_clock::now();
  server->pause();
  EXPECT_TRUE(readUntilListed(*watch, {}));
  // Its last answer came at most a tick before it stopped.
  EXPECT_GE(std::chrono::steady_clock::now() - paused, 2s);
  server->resume();
  EXPECT_TRUE(readUntilListed(*watch, alone));
  endWatch(*watch);
}

INSTANTIATE_TEST_SUITE_P(Servers, PipeWireNative,
                         ::testing::Values(ServerKind::kPipeWireNative),
                         serverParamName);

}  // namespace
