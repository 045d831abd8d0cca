// The program where the system gives it too little: no thread to be had,
// too few descriptors. Each command then ends soon with one plain-text line
// and 71, or does its job; it never hangs, dies on a signal or exits 0
// without the line it owes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "platform/sanitizer_annotations.h"
#include "tests/support/child_process.h"
#include "tests/support/scenario.h"

// The shipped program on Linux, whose answers are the ones below. On macOS
// they are the machine's own, and the macOS workflow checks their form.
#if defined(__linux__)
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

const std::string kNoThread =
    "velk-audio: cannot start a thread: Resource temporarily unavailable\n";
const std::string kNoDescriptor =
    "velk-audio: cannot open a file descriptor: Too many open files\n";

const char* const kCommands[] = {"check", "permissions", "request-system-audio",
                                 "watch"};

// The shipped program, copied into a folder that every user may enter and
// read: the build may sit under a home that only its owner can enter.
class ProgramCopy {
 public:
  ProgramCopy() {
    char pathTemplate[] = "/tmp/velk-audio-copy-XXXXXX";
    folder_ = mkdtemp(pathTemplate);
    std::filesystem::permissions(folder_, std::filesystem::perms(0755));
    path_ = folder_ + "/velk-audio";
    std::filesystem::copy_file(VELK_AUDIO_PATH, path_);
  }
  ~ProgramCopy() { std::filesystem::remove_all(folder_); }
  const std::string& path() const { return path_; }
  const std::string& folder() const { return folder_; }

 private:
  std::string folder_;
  std::string path_;
};

// No sound server to find, and a home of the child's own, so that libpulse
// has nothing to say about a home it cannot use.
ChildOptions isolated(const ProgramCopy& copy, const char* command) {
  ChildOptions options;
  options.arguments = {command};
  options.environment["HOME"] = copy.folder();
  options.environment["XDG_RUNTIME_DIR"] = copy.folder();
  options.environment["PULSE_SERVER"] = "unix:/nonexistent/velk-audio/native";
#if defined(VELK_ADDRESS_SANITIZER)
  // LeakSanitizer needs a thread of its own for its check at exit.
  const char* asan = std::getenv("ASAN_OPTIONS");
  options.environment["ASAN_OPTIONS"] =
      std::string(asan != nullptr ? asan : "") + ":detect_leaks=0";
#endif
  return options;
}

// A user id that nothing else on the machine runs as, one per test process,
// so that RLIMIT_NPROC counts the child alone.
uid_t unusedUserId() { return 200000 + static_cast<uid_t>(getpid()) % 400000; }

class NoThreadToBeHad : public ::testing::TestWithParam<const char*> {};

TEST_P(NoThreadToBeHad, EndsWithinFiveSecondsWith71AndTheMessage) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root, to run the child as a user of its own";
  }
  const ProgramCopy copy;
  ChildOptions options = isolated(copy, GetParam());
  options.userId = unusedUserId();
  // The child itself is that user's one task: no thread beside it.
  options.limits = {{RLIMIT_NPROC, 1}};
  // Standard input stays open, so the watch has no end but this.
  Child child(copy.path(), options);
  const auto started = Clock::now();
  const ChildResult result = child.wait(5s);
  EXPECT_TRUE(result.exited) << "still running after 5 s, or killed";
  EXPECT_EQ(result.status, 71);
  EXPECT_EQ(result.error, kNoThread);
  EXPECT_EQ(result.output, "");
  EXPECT_LT(Clock::now() - started, 5s);
}

INSTANTIATE_TEST_SUITE_P(Commands, NoThreadToBeHad,
                         ::testing::ValuesIn(kCommands), [](const auto& info) {
                           std::string name = info.param;
                           std::erase(name, '-');
                           return name;
                         });

struct DescriptorCase {
  const char* command;
  rlim_t limit;
  // The line the command owes when it can do its job.
  const char* line;
};

class TooFewDescriptors : public ::testing::TestWithParam<DescriptorCase> {};

TEST_P(TooFewDescriptors, EndWith71AndTheMessageOrDoTheJob) {
  const ProgramCopy copy;
  ChildOptions options = isolated(copy, GetParam().command);
  options.limits = {{RLIMIT_NOFILE, GetParam().limit}};
  Child child(copy.path(), options);
  // A watch that does its job writes its first line and goes on.
  std::optional<std::string> first;
  if (std::string(GetParam().command) == "watch") first = child.readLine(5s);
  child.closeInput();
  const ChildResult result = child.wait(5s);
  ASSERT_TRUE(result.exited) << "killed by signal " << result.status;
  if (result.status == 71) {
    EXPECT_EQ(result.error, kNoDescriptor);
    EXPECT_EQ(result.output, "");
    return;
  }
  EXPECT_EQ(result.status, 0);
  const std::string written =
      std::string(GetParam().command) == "watch" ? result.output : result.error;
  EXPECT_EQ(written, GetParam().line);
}

const char* const kEmptyWatch =
    "{\"event\":\"input_processes\",\"processes\":[]}\n";
const char* const kCheck =
    "{\"microphone\":\"granted\",\"systemAudio\":\"supported\"}\n";
const char* const kPermissions =
    "{\"microphone\":\"granted\",\"systemAudio\":\"preflight_unavailable\"}\n";

INSTANTIATE_TEST_SUITE_P(
    Limits, TooFewDescriptors,
    ::testing::Values(DescriptorCase{"check", 5, kCheck},
                      DescriptorCase{"permissions", 5, kPermissions},
                      // No server: its job is 60 s of failed attempts, so
                      // within 5 s only the 71 can pass.
                      DescriptorCase{"request-system-audio", 5, ""},
                      DescriptorCase{"watch", 5, kEmptyWatch},
                      DescriptorCase{"request-system-audio", 13, ""},
                      DescriptorCase{"watch", 13, kEmptyWatch}),
    [](const auto& info) {
      std::string name = info.param.command;
      std::erase(name, '-');
      return name + std::to_string(info.param.limit);
    });

}  // namespace
#endif
