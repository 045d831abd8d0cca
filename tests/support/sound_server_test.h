// The fixture of the tests that need a sound server of their own, run once
// on each kind of server:
//   INSTANTIATE_TEST_SUITE_P(Servers, MyTest, everyServer(), serverParamName);
// or once on each kind for each of the test's own cases, where a case of its
// own keeps each run short:
//   class MyTest : public SoundServerTestWith<std::tuple<ServerKind, Case>> {};
//   INSTANTIATE_TEST_SUITE_P(Servers, MyTest,
//                            ::testing::Combine(everyServer(), cases), ...);
#pragma once

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <thread>
#include <tuple>

#include "tests/support/child_process.h"
#include "tests/support/skips.h"
#include "tests/support/sound_server.h"
#include "tests/support/watch_child.h"

// The kind of server that a test's parameter names.
inline ServerKind serverKindOf(ServerKind kind) { return kind; }
template <typename Case>
ServerKind serverKindOf(const std::tuple<ServerKind, Case>& param) {
  return std::get<0>(param);
}

template <typename Param>
class SoundServerTestWith : public ::testing::TestWithParam<Param> {
 protected:
  void SetUp() override {
    const ServerKind kind = serverKindOf(this->GetParam());
    if (!SoundServer::installed(kind)) {
      SKIP_MISSING(SoundServer::missing(kind));
    }
    server.emplace(kind);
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

  // A recorder "com.example.first", once the watch has listed it.
  std::unique_ptr<Child> startListedRecorder(Child& watch) {
    auto first = startClient(
        {"--application-id=com.example.first", SoundServer::kSource});
    EXPECT_EQ(watch.readLine(kWatchLineLimit),
              watchLine({{"com.example.first", first->pid()}}));
    return first;
  }

  // Lines come only at changes: the one that a second recorder brings, which
  // lists both, shows that whatever came before it since `first` was listed
  // made none. The second recorder is returned.
  std::unique_ptr<Child> expectASecondRecorderListedNext(Child& watch,
                                                         const Child& first) {
    auto second = startClient(
        {"--application-id=com.example.second", SoundServer::kSource});
    EXPECT_EQ(watch.readLine(kWatchLineLimit),
              watchLine({{"com.example.first", first.pid()},
                         {"com.example.second", second->pid()}}));
    return second;
  }

  std::optional<SoundServer> server;
};

using SoundServerTest = SoundServerTestWith<ServerKind>;

// Runs request-system-audio with `environment` while no server answers, and
// `bringBack()` 1.5 s later. Attempts are a second apart and each is bounded,
// so the request is granted within 3 s of the server's return, on attempt
// 2 or later but no later than the seconds it waited allow; its line is
// alone on standard error.
// Whether the process's main thread is asleep in a sleep call: a request
// between two attempts.
inline bool sleepingBetweenAttempts(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/syscall");
  long number = -1;
  return file >> number &&
         (number == SYS_clock_nanosleep || number == SYS_nanosleep);
}

inline void expectRequestGrantedOnceBack(
    std::map<std::string, std::string> environment,
    const std::function<void()>& bringBack) {
  using Clock = std::chrono::steady_clock;
  ChildOptions options;
  options.arguments = {"request-system-audio"};
  options.environment = std::move(environment);
  const auto started = Clock::now();
  Child request(VELK_AUDIO_PATH, options);
  // The server comes back once the first attempt has failed, however slow
  // the machine: the request then sleeps until its next one.
  const auto patience = Clock::now() + std::chrono::seconds(10);
  while (!sleepingBetweenAttempts(request.pid()) && Clock::now() < patience) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(sleepingBetweenAttempts(request.pid()));
  bringBack();
  const auto back = Clock::now();
  const ChildResult result = request.wait(std::chrono::seconds(10));
  EXPECT_LT(Clock::now() - back, std::chrono::seconds(3));
  EXPECT_TRUE(result.exited);
  EXPECT_EQ(result.status, 0);
  std::smatch match;
  ASSERT_TRUE(std::regex_match(
      result.error, match,
      std::regex("\\{\"attempts\":([0-9]+),\"granted\":true,"
                 "\"systemAudio\":\"preflight_unavailable\"\\}\n")))
      << result.error;
  const int attempts = std::stoi(match[1]);
  EXPECT_GE(attempts, 2);
  EXPECT_LE(attempts,
            2 + std::chrono::duration_cast<std::chrono::seconds>(back - started)
                    .count());
}
