// libpulse writes its complaints to the system log when the environment asks
// it to, over any target that the program sets; this program writes no log,
// so none may reach the system log's sockets.
#include <gmock/gmock.h>

#include <fstream>

#include "tests/support/program_copy.h"
#include "tests/support/sound_server_test.h"
#include "tests/support/system_call_trace.h"
#include "tests/support/watch_child.h"

namespace {

using namespace std::chrono_literals;

class SystemLog : public SoundServerTest {
 protected:
  void SetUp() override {
    if (!straceInstalled()) GTEST_SKIP() << "strace is not installed";
    SoundServerTest::SetUp();
  }
};

TEST_P(SystemLog, GetsNothingOfLibpulse) {
  const char* variables[] = {"PULSE_LOG_SYSLOG", "PULSE_LOG_JOURNAL"};
  const char* commands[] = {"watch", "request-system-audio"};
  const std::string home = server->clientEnvironment().at("HOME");
  // Unknown options, which libpulse reports at its error level.
  const std::string clientConf = home + "/complaining-client.conf";
  std::ofstream(clientConf) << "no-such-option = 1\nneither-this = yes\n";
  for (const char* variable : variables) {
    for (const char* command : commands) {
      SCOPED_TRACE(std::string(variable) + ", " + command);
      const std::string trace = home + "/log.trace";
      ChildOptions options = traced(trace, "connect,sendto,sendmsg", {command});
      options.environment = server->clientEnvironment();
      options.environment[variable] = "1";
      options.environment["PULSE_CLIENTCONFIG"] = clientConf;
      // LeakSanitizer cannot trace a process that strace traces.
      withoutLeakCheck(options);
      Child program("/usr/bin/strace", options);
      if (std::string(command) == "watch") {
        EXPECT_EQ(program.readLine(kWatchLineLimit), kEmptyWatchLine);
        program.closeInput();
      }
      const ChildResult result = program.wait(10s);
      EXPECT_TRUE(result.exited);
      EXPECT_EQ(result.status, 0) << result.error;
      const std::vector<std::string> calls = tracedCalls(trace);
      const std::string socket =
          server->clientEnvironment().at("PULSE_SERVER").substr(5);
      ASSERT_GE(countContaining(calls, socket), 1)
          << "the trace shows no connection to the server";
      EXPECT_EQ(countContaining(calls, "/dev/log"), 0);
      EXPECT_EQ(countContaining(calls, "/run/systemd/journal"), 0);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, SystemLog, everyServer(), serverParamName);

}  // namespace
