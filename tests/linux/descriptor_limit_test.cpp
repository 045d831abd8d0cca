// The program beside a running sound server with too few descriptors for
// its connections: it says so and ends with 71, or does its job; it never
// reports the server as absent.
#include <gmock/gmock.h>
#include <sys/resource.h>

#include "tests/support/sound_server_test.h"
#include "tests/support/watch_lines.h"

namespace {

using namespace std::chrono_literals;

const std::string kNoDescriptor =
    "velk-audio: cannot open a file descriptor: Too many open files\n";

struct LimitCase {
  const char* command;
  rlim_t limit;
};

using DescriptorLimit = SoundServerTest;

TEST_P(DescriptorLimit, EndsWith71OrFindsTheServer) {
  auto recorder = startClient(
      {"--application-id=com.example.recorder", SoundServer::kSource});
  const LimitCase cases[] = {{"watch", 8},
                             {"watch", 13},
                             {"request-system-audio", 8},
                             {"request-system-audio", 13}};
  for (const LimitCase& limited : cases) {
    SCOPED_TRACE(std::string(limited.command) + " with " +
                 std::to_string(limited.limit) + " descriptors");
    ChildOptions options;
    options.arguments = {limited.command};
    options.environment = server->clientEnvironment();
    options.limits = {{RLIMIT_NOFILE, limited.limit}};
    Child child(VELK_AUDIO_PATH, options);
    const bool watch = std::string(limited.command) == "watch";
    if (watch) child.readLine(5s);
    child.closeInput();
    const ChildResult result = child.wait(10s);
    ASSERT_TRUE(result.exited) << "killed by signal, or still running";
    if (result.status == 71) {
      EXPECT_EQ(result.error, kNoDescriptor);
      EXPECT_EQ(result.output, "");
      continue;
    }
    EXPECT_EQ(result.status, 0);
    if (watch) {
      EXPECT_EQ(result.output,
                watchLine({{"com.example.recorder", recorder->pid()}}));
    } else {
      EXPECT_EQ(result.error,
                "{\"attempts\":1,\"granted\":true,\"systemAudio\":"
                "\"preflight_unavailable\"}\n");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, DescriptorLimit, everyServer(),
                         serverParamName);

}  // namespace
