// The process and the bundle identifier that the watch shows for a client,
// whatever the client says of itself.
#include <gmock/gmock.h>
#include <unistd.h>

#include "tests/support/pid_namespace.h"
#include "tests/support/sound_server_test.h"
#include "tests/support/watch_child.h"

namespace {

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
      const BinaryCopy& binary, std::vector<std::string> arguments) {
    auto client = std::make_unique<NamespacedProcess>(
        binary.path(), clientOptions(std::move(arguments)));
    EXPECT_EQ(client->launcher().readLine(kWatchLineLimit), "ready\n");
    return client;
  }

  // pacat, which parecord is, under a name of its own.
  BinaryCopy pacat{"/usr/bin/pacat", "pacat"};
  BinaryCopy recorder{VELK_TEST_RECORDER_PATH, "rec"};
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
