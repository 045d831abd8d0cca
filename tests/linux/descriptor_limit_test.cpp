// The program beside a running sound server with too few descriptors, or
// too little address space, for its connections: it says so and ends with
// 71, or does its job; it never reports the server as absent, nor keeps
// retrying a request.
#include <gmock/gmock.h>
#include <sys/resource.h>

#include "platform/sanitizer_annotations.h"
#include "tests/support/sound_server_test.h"
#include "tests/support/watch_lines.h"

namespace {

using namespace std::chrono_literals;

const std::string kNoDescriptor =
    "velk-audio: cannot open a file descriptor: Too many open files\n";
const std::string kNoMemory =
    "velk-audio: cannot reserve memory: Cannot allocate memory\n";

constexpr rlim_t kMiB = rlim_t{1} << 20;

// The address space that the program holds at its start, its first heap
// allocations included: the least RLIMIT_AS (to 64 KiB) under which a check
// ends with its line or with 71. About 3 MiB. (Below it the loader cannot
// map the C library, and within 64 KiB above that the first allocation
// fails and the program ends with 71 before it could do anything.) Measured
// in the environment given, which keeps the caller's sound server and home
// out of it.
rlim_t startSize(const std::map<std::string, std::string>& environment) {
  rlim_t enough = 64 * kMiB;
  rlim_t tooLittle = 0;
  while (enough - tooLittle > (rlim_t{64} << 10)) {
    const rlim_t limit = (enough + tooLittle) / 2;
    ChildOptions options;
    options.arguments = {"check"};
    options.environment = environment;
    options.limits = {{RLIMIT_AS, limit}};
    const ChildResult result = runChild(VELK_AUDIO_PATH, options);
    const bool ended =
        result.exited && (result.status == 0 || result.status == 71);
    (ended ? enough : tooLittle) = limit;
  }
  return enough;
}

struct LimitCase {
  const char* command;
  int resource;
  // Descriptors, or MiB of address space beyond the start size.
  rlim_t limit;
};

using DescriptorLimit = SoundServerTest;

TEST_P(DescriptorLimit, EndsWith71OrFindsTheServer) {
  auto recorder = startClient(
      {"--application-id=com.example.recorder", SoundServer::kSource});
  // The address-space trial reserves what the audio system will map, and
  // gives it back: below the start size plus that, the trial refuses or
  // the job is done; a trial of half as much lets a request retry for ever
  // near start + 128 MiB, and one that keeps its reservation leaves too
  // little from start + 256 MiB on (measured on PulseAudio: a watch needs
  // less than 128 MiB, a request about 150 MiB).
  // Likewise the descriptor trial gives back what it opened: one that kept
  // them left too few from 19 on (the standard three and 16).
  // UndefinedBehaviorSanitizer tests an object's memory through a pipe of
  // its own: where the watch has used every descriptor, it takes sound
  // memory for a bad object. Its builds give the watch room for that pipe.
  const rlim_t roomy = sanitizer::kInstrumented ? 32 : 24;
  std::vector<LimitCase> cases = {{"watch", RLIMIT_NOFILE, 8},
                                  {"watch", RLIMIT_NOFILE, 13},
                                  {"watch", RLIMIT_NOFILE, roomy},
                                  {"request-system-audio", RLIMIT_NOFILE, 8},
                                  {"request-system-audio", RLIMIT_NOFILE, 13},
                                  {"request-system-audio", RLIMIT_NOFILE, 24}};
  // The sanitizers' shadow memory alone is beyond any such limit.
  if (!sanitizer::kInstrumented) {
    for (const char* command : {"watch", "request-system-audio"}) {
      for (const rlim_t beyondStart : {0, 64, 128, 144, 192, 255, 288, 352}) {
        cases.push_back({command, RLIMIT_AS, beyondStart});
      }
    }
  }
  const rlim_t start =
      sanitizer::kInstrumented ? 0 : startSize(server->absentEnvironment());
  for (const LimitCase& limited : cases) {
    const bool addressSpace = limited.resource == RLIMIT_AS;
    SCOPED_TRACE(std::string(limited.command) + " with " +
                 (addressSpace
                      ? "start + " + std::to_string(limited.limit) +
                            " MiB of address space"
                      : std::to_string(limited.limit) + " descriptors"));
    ChildOptions options;
    options.arguments = {limited.command};
    options.environment = server->clientEnvironment();
    options.limits = {{limited.resource, addressSpace
                                             ? start + limited.limit * kMiB
                                             : limited.limit}};
    Child child(VELK_AUDIO_PATH, options);
    const bool watch = std::string(limited.command) == "watch";
    if (watch) child.readLine(5s);
    child.closeInput();
    const ChildResult result = child.wait(10s);
    ASSERT_TRUE(result.exited) << "killed by signal, or still running";
    if (result.status == 71) {
      EXPECT_EQ(result.error, addressSpace ? kNoMemory : kNoDescriptor);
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
