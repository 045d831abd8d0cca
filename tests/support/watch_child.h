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

inline constexpr std::chrono::seconds kWatchLineLimit{5};

// The watch line that lists these processes, in this order.
inline std::string watchLine(
    const std::vector<std::pair<std::string, pid_t>>& processes) {
  std::string line = "{\"event\":\"input_processes\",\"processes\":[";
  for (std::size_t i = 0; i < processes.size(); ++i) {
    if (i > 0) line += ",";
    line += "{\"bundleId\":\"" + processes[i].first +
            "\",\"pid\":" + std::to_string(processes[i].second) + "}";
  }
  return line + "]}\n";
}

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
