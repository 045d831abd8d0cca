// The shipped program run under strace, and the system calls that it made,
// for the tests that count what the program does rather than what it
// writes.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"

inline bool straceInstalled() {
  return std::system("command -v strace >/dev/null 2>&1") == 0;
}

// Options that run the program with `arguments` under strace, every thread
// of it traced, the calls named by `calls` (strace's -e trace=) written to
// `trace`. The child of these options is strace, with the program's
// standard streams.
inline ChildOptions traced(const std::string& trace, const std::string& calls,
                           const std::vector<std::string>& arguments) {
  ChildOptions options;
  options.arguments = {
      "-f", "-qq", "-o", trace, "-e", "trace=" + calls, VELK_AUDIO_PATH};
  options.arguments.insert(options.arguments.end(), arguments.begin(),
                           arguments.end());
  return options;
}

// The calls of a trace, one a line.
inline std::vector<std::string> tracedCalls(const std::string& trace) {
  std::vector<std::string> calls;
  std::ifstream file(trace);
  for (std::string line; std::getline(file, line);) calls.push_back(line);
  return calls;
}

inline long countContaining(const std::vector<std::string>& calls,
                            const std::string& text) {
  return std::count_if(calls.begin(), calls.end(), [&](const auto& call) {
    return call.find(text) != std::string::npos;
  });
}

// The calls after a traced watch wrote its first line, that of its first
// check (or its `lines`th); none before it has written one. The trace must
// include write.
inline std::vector<std::string> afterTheFirstLine(
    const std::vector<std::string>& calls, int lines = 1) {
  auto written = calls.begin();
  for (int line = 0; line < lines && written != calls.end(); ++line) {
    if (line > 0) ++written;
    written = std::find_if(written, calls.end(), [](auto& call) {
      return call.find("write(1, \"{") != std::string::npos;
    });
  }
  return std::vector<std::string>(
      written == calls.end() ? calls.end() : written + 1, calls.end());
}

// Waits, for at most `limit`, until a traced watch has made `count` checks
// after its first line (or its `lines`th): each check sets the watch's
// timer for the next one. The trace must include write and
// timerfd_settime.
inline void waitForChecksAfterTheFirstLine(
    const std::string& trace, long count,
    std::chrono::milliseconds limit = std::chrono::seconds(10), int lines = 1) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (countContaining(afterTheFirstLine(tracedCalls(trace), lines),
                         "timerfd_settime(") < count &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}
