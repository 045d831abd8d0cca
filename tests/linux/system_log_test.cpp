// libpulse writes its complaints to the system log when the environment asks
// it to, over any target that the program sets, and libdispatch writes its
// own there when a thread of its may not raise its priority, as a desktop
// user may not. This program writes no log, so none may reach the system
// log's sockets.
#include <gmock/gmock.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <string>

#include "tests/support/program_copy.h"
#include "tests/support/skips.h"
#include "tests/support/sound_server_test.h"
#include "tests/support/system_call_trace.h"
#include "tests/support/watch_child.h"

namespace {

using namespace std::chrono_literals;

// The traced program runs without the privilege to raise a thread's
// priority (CAP_SYS_NICE), as a desktop user does. setpriv (util-linux)
// takes it from a test that holds it and may give it up (CAP_SETPCAP).
Child startUnprivileged(const ChildOptions& traced) {
  constexpr unsigned long long kSetCapabilities = 1ull << 8;
  constexpr unsigned long long kRaisePriority = 1ull << 23;
  const unsigned long long held =
      std::stoull(statusField(getpid(), "CapEff"), nullptr, 16);
  if ((held & kRaisePriority) == 0 || (held & kSetCapabilities) == 0) {
    return Child("/usr/bin/strace", traced);
  }
  ChildOptions options = traced;
  options.arguments = {"--inh-caps=-sys_nice", "--bounding-set=-sys_nice",
                       "/usr/bin/strace"};
  options.arguments.insert(options.arguments.end(), traced.arguments.begin(),
                           traced.arguments.end());
  return Child("/usr/bin/setpriv", options);
}

class SystemLog : public SoundServerTest {
 protected:
  void SetUp() override {
    if (!straceInstalled()) SKIP_MISSING("strace is not installed");
    SoundServerTest::SetUp();
  }

  // Runs the command, unprivileged and traced, with the environment added
  // to the server's; a watch ends after its first line. Returns the calls
  // that reach for a socket, and the priorities set; what the program wrote
  // on standard error goes to error where one is given.
  std::vector<std::string> runTraced(
      const std::string& command,
      const std::map<std::string, std::string>& environment,
      std::string* error = nullptr) {
    const std::string trace =
        server->clientEnvironment().at("HOME") + "/log.trace";
    ChildOptions options =
        traced(trace, "connect,sendto,sendmsg,setpriority", {command});
    options.environment = server->clientEnvironment();
    for (const auto& [name, value] : environment) {
      options.environment[name] = value;
    }
    // LeakSanitizer cannot trace a process that strace traces.
    withoutLeakCheck(options);
    Child program = startUnprivileged(options);
    if (command == "watch") {
      EXPECT_EQ(program.readLine(kWatchLineLimit), kEmptyWatchLine);
      program.closeInput();
    }
    const ChildResult result = program.wait(10s);
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.status, 0) << result.error;
    if (error != nullptr) *error = result.error;
    std::vector<std::string> calls = tracedCalls(trace);
    const std::string socket =
        server->clientEnvironment().at("PULSE_SERVER").substr(5);
    EXPECT_GE(countContaining(calls, socket), 1)
        << "the trace shows no connection to the server";
    return calls;
  }
};

void expectNoSystemLog(const std::vector<std::string>& calls) {
  EXPECT_EQ(countContaining(calls, "/dev/log"), 0);
  EXPECT_EQ(countContaining(calls, "/run/systemd/journal"), 0);
}

TEST_P(SystemLog, GetsNothingOfLibpulse) {
  const std::string home = server->clientEnvironment().at("HOME");
  // Unknown options, which libpulse reports at its error level.
  const std::string clientConf = home + "/complaining-client.conf";
  std::ofstream(clientConf) << "no-such-option = 1\nneither-this = yes\n";
  for (const char* variable : {"PULSE_LOG_SYSLOG", "PULSE_LOG_JOURNAL"}) {
    for (const char* command : {"watch", "request-system-audio"}) {
      SCOPED_TRACE(std::string(variable) + ", " + command);
      expectNoSystemLog(runTraced(
          command, {{variable, "1"}, {"PULSE_CLIENTCONFIG", clientConf}}));
    }
  }
}

// libdispatch reads LIBDISPATCH_LOG as its own switch: unset, empty, "YES"
// and "syslog" mean the system log, "stderr" standard error and "file" a
// file of its own. Whatever the caller left in it, the program's NO wins.
TEST_P(SystemLog, GetsNothingOfLibdispatch) {
  bool refused = false;
  const char* const values[] = {nullptr, "", "YES", "syslog", "stderr", "file"};
  for (const char* value : values) {
    SCOPED_TRACE(value == nullptr ? std::string("LIBDISPATCH_LOG unset")
                                  : std::string("LIBDISPATCH_LOG=") + value);
    std::map<std::string, std::string> environment;
    if (value != nullptr) environment["LIBDISPATCH_LOG"] = value;
    std::string error;
    const std::vector<std::string> calls =
        runTraced("watch", environment, &error);
    expectNoSystemLog(calls);
    EXPECT_EQ(error, "") << "a watch writes nothing on standard error";
    refused =
        refused ||
        std::any_of(calls.begin(), calls.end(), [](const std::string& call) {
          return call.find("setpriority(") != std::string::npos &&
                 call.find("EACCES") != std::string::npos;
        });
  }
  if (!refused) {
    SKIP_NOT_APPLICABLE(
        "no thread was refused a raised priority here, so libdispatch had "
        "nothing to complain of");
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, SystemLog, everyServer(), serverParamName);

}  // namespace
