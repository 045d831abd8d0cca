// The process and the bundle identifier that the watch shows for a client,
// whatever the client says of itself.
#include <gmock/gmock.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "tests/support/pid_namespace.h"
#include "tests/support/program_copy.h"
#include "tests/support/sound_server_test.h"
#include "tests/support/watch_child.h"

namespace {

using namespace std::chrono_literals;

class ClientIdentity : public SoundServerTest {
 protected:
  ChildOptions clientOptions(std::vector<std::string> arguments) const {
    ChildOptions options;
    options.arguments = std::move(arguments);
    options.environment = server->clientEnvironment();
    return options;
  }

  std::vector<std::string> recordArguments() const {
    return {std::string("--device=") + SoundServer::kSource, "--raw",
            "/dev/null"};
  }
};

// Each namespaced client here knows itself as pid 1.
class NamespacedClients : public ClientIdentity {
 protected:
  void SetUp() override {
    if (!pidNamespacesWork()) GTEST_SKIP() << "no pid namespaces here";
    ClientIdentity::SetUp();
  }

  // A test recorder, once its stream runs.
  std::unique_ptr<NamespacedProcess> startNamespacedClient(
      const ProgramCopy& binary, std::vector<std::string> arguments) {
    auto client = std::make_unique<NamespacedProcess>(
        binary.path(), clientOptions(std::move(arguments)));
    EXPECT_EQ(client->launcher().readLine(kWatchLineLimit), "ready\n");
    return client;
  }

  // pacat, which parecord is, under a name of its own.
  // Under names that no other test's process has: tests that run side by
  // side each make namespaced processes that know themselves as pid 1, and
  // only the binary tells them apart. Short enough to be the whole comm too.
  ProgramCopy pacat{"/usr/bin/pacat", "pacat-" + std::to_string(getpid())};
  ProgramCopy recorder{VELK_TEST_RECORDER_PATH,
                       "rec-" + std::to_string(getpid())};
};

TEST_P(NamespacedClients, ARecorderIsListedWithItsHostPid) {
  auto watch = startWatch(server->clientEnvironment());
  std::vector<std::string> arguments = recordArguments();
  arguments.insert(arguments.begin(), "--record");
  NamespacedProcess recorder(pacat.path(), clientOptions(arguments));
  EXPECT_EQ(watch->readLine(kWatchLineLimit),
            watchLine({{pacat.name(), recorder.hostPid()}}));
  endWatch(*watch);
}

TEST_P(NamespacedClients, TwoOfDifferentBinariesAreTwoEntries) {
  auto watch = startWatch(server->clientEnvironment());
  std::vector<std::string> arguments = recordArguments();
  arguments.insert(arguments.begin(), "--record");
  NamespacedProcess first(pacat.path(), clientOptions(arguments));
  EXPECT_EQ(watch->readLine(kWatchLineLimit),
            watchLine({{pacat.name(), first.hostPid()}}));
  auto second = startNamespacedClient(
      recorder, {"--application-id=com.example.boxed", SoundServer::kSource});
  EXPECT_EQ(watch->readLine(kWatchLineLimit),
            watchLine({{pacat.name(), first.hostPid()},
                       {"com.example.boxed", second->hostPid()}}));
  endWatch(*watch);
}

TEST_P(NamespacedClients, TwoThatCannotBeToldApartAreLeftOutNotMerged) {
  // Both are there before the watch looks: the same binary, both pid 1.
  auto first = startNamespacedClient(
      recorder, {"--application-id=com.example.first", SoundServer::kSource});
  auto second = startNamespacedClient(
      recorder, {"--application-id=com.example.second", SoundServer::kSource});
  auto watch = startWatch(server->clientEnvironment());
  // Lines come only at changes: the next one shows what the watch made of
  // the two.
  auto visible = startClient(
      {"--application-id=com.example.visible", SoundServer::kSource});
  EXPECT_EQ(watch->readLine(kWatchLineLimit),
            watchLine({{"com.example.visible", visible->pid()}}));
  endWatch(*watch);
}

TEST_P(ClientIdentity, AnEmptyApplicationIdCountsAsNone) {
  auto watch = startWatch(server->clientEnvironment());
  std::vector<std::string> arguments = recordArguments();
  arguments.insert(arguments.begin(), "--property=application.id=");
  Child recorder("/usr/bin/parecord", clientOptions(arguments));
  EXPECT_EQ(watch->readLine(kWatchLineLimit),
            watchLine({{"pacat", recorder.pid()}}));
  endWatch(*watch);
}

TEST_P(ClientIdentity, AClaimIsLookedAtAgainWhenTheClientChangesIt) {
  auto watch = startWatch(server->clientEnvironment());
  auto claimant = startClient({"--application-id=com.example.claimant",
                               "--property=application.process.id=1",
                               SoundServer::kSource});
  auto honest = startClient(
      {"--application-id=com.example.honest", SoundServer::kSource});
  EXPECT_EQ(watch->readLine(kWatchLineLimit),
            watchLine({{"com.example.honest", honest->pid()}}));
  claimant->write("property application.process.id=" +
                  std::to_string(claimant->pid()) + "\n");
  EXPECT_EQ(claimant->readLine(kWatchLineLimit), "updated\n");
  EXPECT_EQ(watch->readLine(kWatchLineLimit),
            watchLine({{"com.example.claimant", claimant->pid()},
                       {"com.example.honest", honest->pid()}}));
  endWatch(*watch);
}

// The system calls of the watch, as strace writes them, one a line.
std::vector<std::string> lines(const std::string& path) {
  std::vector<std::string> all;
  std::ifstream file(path);
  for (std::string line; std::getline(file, line);) all.push_back(line);
  return all;
}

TEST_P(ClientIdentity, ProcIsNotReadWhileNothingChanges) {
  if (system("command -v strace >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "strace is not installed";
  }
  auto recorder =
      startClient({"--application-id=com.example.rec", SoundServer::kSource});
  const std::string trace =
      server->clientEnvironment().at("XDG_RUNTIME_DIR") + "/watch.trace";
  ChildOptions options;
  options.arguments = {"-f",
                       "-qq",
                       "-o",
                       trace,
                       "-e",
                       "trace=open,openat,readlink,getdents64,timerfd_settime,"
                       "write",
                       VELK_AUDIO_PATH,
                       "watch"};
  options.environment = server->clientEnvironment();
  Child watch("/usr/bin/strace", options);
  EXPECT_EQ(watch.readLine(kWatchLineLimit),
            watchLine({{"com.example.rec", recorder->pid()}}));

  // Each check of the watch sets its timer for the next one.
  auto quietCalls = [&] {
    std::vector<std::string> calls = lines(trace);
    auto written = std::find_if(calls.begin(), calls.end(), [](auto& call) {
      return call.find("write(1, \"{") != std::string::npos;
    });
    return written == calls.end()
               ? std::vector<std::string>()
               : std::vector<std::string>(written + 1, calls.end());
  };
  auto checks = [](const std::vector<std::string>& calls) {
    return std::count_if(calls.begin(), calls.end(), [](auto& call) {
      return call.find("timerfd_settime(") != std::string::npos;
    });
  };
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (checks(quietCalls()) < 3 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  watch.closeInput();
  watch.wait(3s);
  const std::vector<std::string> calls = quietCalls();
  EXPECT_GE(checks(calls), 3);
  EXPECT_THAT(calls, ::testing::Not(
                         ::testing::Contains(::testing::HasSubstr("/proc/"))));
}

struct Claim {
  const char* name;
  // The claimed process id; "watch" stands for the watch's own.
  std::string processId;
};

// Neither listed under a process that is not the client's, nor the cause
// of another client's absence.
TEST_P(ClientIdentity, AFalseClaimNeverShowsAnotherProcess) {
  const Claim claims[] = {
      {"init", "1"},
      {"the watch", "watch"},
      {"the test itself", std::to_string(getpid())},
      {"no process", "2147483647"},
      {"not a number", "recorder"},
      {"empty", ""},
  };
  for (const Claim& claimed : claims) {
    SCOPED_TRACE(claimed.name);
    auto watch = startWatch(server->clientEnvironment());
    const std::string claim = claimed.processId == "watch"
                                  ? std::to_string(watch->pid())
                                  : claimed.processId;
    auto claimant = startClient({"--application-id=com.example.claimant",
                                 "--property=application.process.id=" + claim,
                                 SoundServer::kSource});
    auto honest = startClient(
        {"--application-id=com.example.honest", SoundServer::kSource});
    EXPECT_EQ(watch->readLine(kWatchLineLimit),
              watchLine({{"com.example.honest", honest->pid()}}));
    endWatch(*watch);
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, ClientIdentity, everyServer(),
                         serverParamName);
INSTANTIATE_TEST_SUITE_P(Servers, NamespacedClients, everyServer(),
                         serverParamName);

}  // namespace
