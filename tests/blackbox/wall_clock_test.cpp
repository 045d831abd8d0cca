// The request's deadline against clocks that move in the child only: a wall
// clock that is set back during the request, and a boot clock that runs
// ahead as it does across a suspend. For the first, libfaketime shifts the date
// that the child reads and leaves its monotonic and boot clocks alone. The step
// is made a few seconds in, after the deadline is fixed, through a file that
// libfaketime reads at every call. A real minute: the request's own 60 s,
// with no sound server to find.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/sanitizer_annotations.h"
#include "tests/support/child_process.h"
#include "tests/support/skips.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class Folder {
 public:
  Folder() {
    char pathTemplate[] = "/tmp/velk-audio-clock-XXXXXX";
    path_ = mkdtemp(pathTemplate);
  }
  ~Folder() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Replaces the file at once, so that a reader never sees it half written.
void writeOffset(const std::string& path, const std::string& offset) {
  std::ofstream(path + ".new") << offset << "\n";
  std::filesystem::rename(path + ".new", path);
}

// A request with `library` preloaded and no sound server to find: a minute
// of failed attempts unless its clock says otherwise.
ChildOptions preloadedRequest(const std::string& library,
                              const Folder& folder) {
  ChildOptions options;
  options.arguments = {"request-system-audio"};
  options.environment = {
      {"LD_PRELOAD", library},
      {"PULSE_SERVER", "unix:/nonexistent/velk-audio/native"},
      {"HOME", folder.path()},
      {"XDG_RUNTIME_DIR", folder.path()},
  };
#if defined(VELK_ADDRESS_SANITIZER)
  // The preloaded library comes before the sanitizer's runtime.
  const char* asan = std::getenv("ASAN_OPTIONS");
  options.environment["ASAN_OPTIONS"] =
      std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0";
#endif
  return options;
}

TEST(RequestDeadline, HoldsWhenTheWallClockIsSetBackAnHour) {
  const std::string library = VELK_FAKETIME_LIBRARY;
  if (library.empty() || !std::filesystem::exists(library)) {
    SKIP_MISSING("libfaketime is not installed");
  }
  const Folder folder;
  const std::string offsetFile = folder.path() + "/offset";
  writeOffset(offsetFile, "+0");

  ChildOptions options = preloadedRequest(library, folder);
  // By default libfaketime fakes the monotonic and boot clocks too.
  options.environment["FAKETIME_DONT_FAKE_MONOTONIC"] = "1";
  options.environment["FAKETIME_TIMESTAMP_FILE"] = offsetFile;
  options.environment["FAKETIME_NO_CACHE"] = "1";
  const auto started = Clock::now();
  Child request(VELK_AUDIO_PATH, options);
  std::this_thread::sleep_for(3s);
  writeOffset(offsetFile, "-3600");

  // The step took: a date read in the same setting is an hour behind.
  const ChildResult date = runChild("/bin/date", [&] {
    ChildOptions dateOptions;
    dateOptions.arguments = {"+%s"};
    dateOptions.environment = options.environment;
    dateOptions.environment.erase("ASAN_OPTIONS");
    return dateOptions;
  }());
  ASSERT_TRUE(date.exited);
  EXPECT_NEAR(std::stod(date.output), static_cast<double>(std::time(nullptr)),
              3600 + 30);
  EXPECT_LT(std::stod(date.output),
            static_cast<double>(std::time(nullptr)) - 3000);

  // 60 s of attempts, and a generous margin for a slow machine; an hour and
  // a minute if the deadline followed the date.
  const ChildResult result = request.wait(100s);
  ASSERT_TRUE(result.exited) << "still retrying after 100 s";
  EXPECT_EQ(result.status, 0);
  EXPECT_GE(Clock::now() - started, 59s);
  const nlohmann::json record = nlohmann::json::parse(result.error);
  EXPECT_EQ(record["granted"], false);
  // About one attempt a second over the minute.
  EXPECT_GE(record["attempts"], 50);
  EXPECT_LE(record["attempts"], 62);
}

// Suspended time counts towards the deadline: two seconds in, the boot
// clock jumps two minutes ahead while the monotonic clock does not, and the
// request ends at its next look at the clock instead of a minute later.
TEST(RequestDeadline, CountsTheTimeTheMachineWasSuspended) {
  const Folder folder;
  const ChildOptions options =
      preloadedRequest(VELK_SUSPENDING_BOOT_CLOCK, folder);
  const ChildResult result = runChild(VELK_AUDIO_PATH, options, "", 30s);
  ASSERT_TRUE(result.exited) << "still retrying after 30 s";
  EXPECT_EQ(result.status, 0);
  const nlohmann::json record = nlohmann::json::parse(result.error);
  EXPECT_EQ(record["granted"], false);
  // Attempts at 0, 1, 2 and perhaps 3 s; about 60 on a clock that stops
  // while the machine sleeps.
  EXPECT_GE(record["attempts"], 2);
  EXPECT_LE(record["attempts"], 5);
}

}  // namespace
