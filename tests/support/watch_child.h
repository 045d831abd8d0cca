// The shipped program's watch as a child process, and the lines it writes.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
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

// Ends a watch through its input; it must leave cleanly and quietly.
inline void endWatch(Child& watch) {
  watch.closeInput();
  const ChildResult result = watch.wait(std::chrono::seconds(3));
  EXPECT_TRUE(result.exited);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.error, "");
}
