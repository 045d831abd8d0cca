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
  // Strings in full, so that a written line can be told by its text.
  options.arguments = {"-f",           "-qq", "-s", "4096",
                       "-o",           trace, "-e", "trace=" + calls,
                       VELK_AUDIO_PATH};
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

// The calls that a trace shows, each once: strace splits a call that
// another thread's interrupts into an unfinished line and a resumed one,
// and shows signals and exits on lines of their own.
inline long callsIn(const std::vector<std::string>& lines) {
  return std::count_if(lines.begin(), lines.end(), [](const auto& line) {
    const std::size_t text = line.find_first_not_of("0123456789 ");
    return text != std::string::npos && line.compare(text, 4, "<...") != 0 &&
           line.compare(text, 3, "---") != 0 &&
           line.compare(text, 3, "+++") != 0;
  });
}

// The lines of `count` checks of a quiet watch, from the setting of its
// timer that begins check `first` (0 for the first that `calls` show) to
// the one that begins check `first + count`; none where fewer show. Each
// quiet check sets the timer once. The trace must include timerfd_settime.
inline std::vector<std::string> betweenChecks(
    const std::vector<std::string>& calls, long first, long count) {
  std::vector<std::vector<std::string>::const_iterator> settings;
  for (auto call = calls.begin(); call != calls.end(); ++call) {
    if (call->find("timerfd_settime(") != std::string::npos) {
      settings.push_back(call);
    }
  }
  if (static_cast<long>(settings.size()) <= first + count) return {};
  return std::vector<std::string>(settings[first], settings[first + count]);
}

// How strace shows a written string: quotes, backslashes and line feeds
// escaped.
inline std::string asTraced(const std::string& text) {
  std::string shown;
  for (const char c : text) {
    if (c == '"' || c == '\\') shown += '\\';
    shown += c == '\n' ? std::string("\\n") : std::string(1, c);
  }
  return shown;
}

// The calls after a traced watch wrote `line` on its standard output, or
// after its first line where `line` is empty; none where it wrote no such
// line. The trace must include write.
inline std::vector<std::string> afterTheLine(
    const std::vector<std::string>& calls, const std::string& line) {
  const std::string written =
      "write(1, \"" + (line.empty() ? "{" : asTraced(line) + "\"");
  auto found = std::find_if(calls.begin(), calls.end(), [&](auto& call) {
    return call.find(written) != std::string::npos;
  });
  return std::vector<std::string>(
      found == calls.end() ? calls.end() : found + 1, calls.end());
}

// The calls after a traced watch wrote its first line, that of its first
// check; none before it has written one. The trace must include write.
inline std::vector<std::string> afterTheFirstLine(
    const std::vector<std::string>& calls) {
  return afterTheLine(calls, "");
}

// Waits, for at most `limit`, until a traced watch has made `count` checks
// after it wrote `line` (its first line, where `line` is empty): each check
// sets the watch's timer for the next one. The trace must include write and
// timerfd_settime.
inline void waitForChecksAfterTheLine(
    const std::string& trace, const std::string& line, long count,
    std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (countContaining(afterTheLine(tracedCalls(trace), line),
                         "timerfd_settime(") < count &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

inline void waitForChecksAfterTheFirstLine(
    const std::string& trace, long count,
    std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  waitForChecksAfterTheLine(trace, "", count, limit);
}
