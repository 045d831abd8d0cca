// Why a test does not run here. Tests call these instead of a bare
// GTEST_SKIP, so that a run tells a machine that lacks something from a host
// that refuses it:
//   SKIP_MISSING("strace is not installed");   // fails the test under CI
//   SKIP_REFUSED("needs root, ...");           // skipped under CI too
//   SKIP_NOT_APPLICABLE("only ...");           // a case of no meaning here
// Each skip is also written to the file that VELK_SKIP_LOG names, one
// "kind<TAB>test<TAB>reason" line, which scripts/test lists at its end.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace skips {

// Whether this run is CI's (CI set, as .ci/run sets it), which must run
// every test that the machine can run.
inline bool inCi() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && *ci != '\0' && std::string(ci) != "false" &&
         std::string(ci) != "0";
}

// The reason, written to the skip log under `kind`.
inline std::string recorded(const char* kind, const std::string& reason) {
  if (const char* log = std::getenv("VELK_SKIP_LOG"); log && *log) {
    const ::testing::TestInfo* test =
        ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string name =
        test == nullptr
            ? std::string("?")
            : std::string(test->test_suite_name()) + "." + test->name();
    // One write of one line, so that tests run side by side do not mix.
    std::ofstream(log, std::ios::app)
        << (kind + ("\t" + name + "\t" + reason + "\n"));
  }
  return reason;
}

}  // namespace skips

#define SKIP_MISSING(what)                                                  \
  do {                                                                      \
    const std::string velk_missing_ = ::skips::recorded("missing", (what)); \
    if (::skips::inCi()) {                                                  \
      GTEST_FAIL() << velk_missing_                                         \
                   << " (CI runs every test; scripts/setup installs it)";   \
    }                                                                       \
    GTEST_SKIP() << velk_missing_;                                          \
  } while (false)

#define SKIP_REFUSED(reason) \
  GTEST_SKIP() << ::skips::recorded("refused", (reason))

#define SKIP_NOT_APPLICABLE(reason) \
  GTEST_SKIP() << ::skips::recorded("not applicable", (reason))
