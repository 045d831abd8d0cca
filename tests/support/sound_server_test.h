// The fixture of the tests that need a sound server of their own, run once
// on each kind of server:
//   INSTANTIATE_TEST_SUITE_P(Servers, MyTest, everyServer(), serverParamName);
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>

#include "tests/support/child_process.h"
#include "tests/support/sound_server.h"

class SoundServerTest : public ::testing::TestWithParam<ServerKind> {
 protected:
  void SetUp() override {
    if (!SoundServer::installed(GetParam())) {
      GTEST_SKIP() << serverName(GetParam()) << " is not installed";
    }
    server.emplace(GetParam());
  }

  // A client of the server: the environment that reaches it and the
  // program's arguments.
  std::unique_ptr<Child> startProgram(const std::string& path,
                                      std::vector<std::string> arguments) {
    ChildOptions options;
    options.arguments = std::move(arguments);
    options.environment = server->clientEnvironment();
    return std::make_unique<Child>(path, options);
  }

  // A recording (or playing) velk-test-recorder, waited for until its stream
  // runs.
  std::unique_ptr<Child> startClient(std::vector<std::string> arguments) {
    auto client = startProgram(VELK_TEST_RECORDER_PATH, std::move(arguments));
    EXPECT_EQ(client->readLine(std::chrono::seconds(10)), "ready\n");
    return client;
  }

  // The recorders that come with the servers, recording from the source.
  std::unique_ptr<Child> startParecord() {
    return startProgram("/usr/bin/parecord",
                        {std::string("--device=") + SoundServer::kSource,
                         "--raw", "/dev/null"});
  }
  std::unique_ptr<Child> startPwRecord() {
    return startProgram("/usr/bin/pw-record",
                        {"--target", SoundServer::kSource, "/dev/null"});
  }

  std::optional<SoundServer> server;
};
