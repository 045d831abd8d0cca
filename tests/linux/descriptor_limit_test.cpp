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

class DescriptorLimit : public SoundServerTest,
                        public ::testing::WithParamInterface<LimitCase> {};

TEST_P(DescriptorLimit, EndsWith71OrFindsTheServer) {
  auto recorder = startClient(
      {"--application-id=com.example.recorder", SoundServer::kSource});
  ChildOptions options;
  options.arguments = {GetParam().command};
  options.environment = server->clientEnvironment();
  options.limits = {{RLIMIT_NOFILE, GetParam().limit}};
  Child child(VELK_AUDIO_PATH, options);
  const bool watch = std::string(GetParam().command) == "watch";
  if (watch) child.readLine(5s);
  child.closeInput();
  const ChildResult result = child.wait(10s);
  ASSERT_TRUE(result.exited) << "killed by signal, or still running";
  if (result.status == 71) {
    EXPECT_EQ(result.error, kNoDescriptor);
    EXPECT_EQ(result.output, "");
    return;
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

INSTANTIATE_TEST_SUITE_P(
    Limits, DescriptorLimit,
    ::testing::Values(LimitCase{"watch", 8}, LimitCase{"watch", 13},
                      LimitCase{"request-system-audio", 8},
                      LimitCase{"request-system-audio", 13}),
    [](const auto& info) {
      std::string name = info.param.command;
      std::erase(name, '-');
      return name + std::to_string(info.param.limit);
    });

}  // namespace
