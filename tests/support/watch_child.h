// The shipped program's watch as a child process, and the lines it writes.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/watch_lines.h"

inline constexpr std::chrono::seconds kWatchLineLimit{5};

// A watch that has written its first line, the empty list.
inline std::unique_ptr<Child> startWatch(
    std::map<std::string, std::string> environment) {
  ChildOptions options;
  options.arguments = {"watch"};
  options.environment = std::move(environment);
  auto watch = std::make_unique<Child>(VELK_AUDIO_PATH, options);
  EXPECT_EQ(watch->readLine(kWatchLineLimit), watchLine({}));
  return watch;
}

// Reads a watch's lines until one is `expected`, for at most `limit` in all:
// whether it came. A test whose subject is a later state waits for it so,
// since a slow first check may write an earlier state first (the empty list,
// before a new client's stream is known).
inline bool readUntilLine(Child& watch, const std::string& expected,
                          std::chrono::milliseconds limit = kWatchLineLimit) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + limit;
  for (auto left = limit; left > left.zero();
       left = std::chrono::duration_cast<std::chrono::milliseconds>(
           deadline - Clock::now())) {
    const std::optional<std::string> line = watch.readLine(left);
    if (!line) return false;
    if (*line == expected) return true;
  }
  return false;
}

// Ends a watch through its input; it must leave cleanly and quietly.
inline void endWatch(Child& watch) {
  watch.closeInput();
  const ChildResult result = watch.wait(std::chrono::seconds(3));
  EXPECT_TRUE(result.exited);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.error, "");
}
