// The fixture of the tests that need a sound server of their own.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>

#include "tests/support/child_process.h"
#include "tests/support/sound_server.h"

class SoundServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (system("command -v pulseaudio >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "pulseaudio is not installed";
    }
    server.emplace();
  }

  // A recording (or playing) client, started and waited for until its
  // stream runs.
  std::unique_ptr<Child> startClient(std::vector<std::string> arguments) {
    ChildOptions options;
    options.arguments = std::move(arguments);
    options.environment = server->clientEnvironment();
    auto client = std::make_unique<Child>(VELK_TEST_RECORDER_PATH, options);
    EXPECT_EQ(client->readLine(std::chrono::seconds(5)), "ready\n");
    return client;
  }

  std::optional<SoundServer> server;
};
