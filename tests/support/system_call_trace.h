// The shipped program run under strace, and the system calls that it made,
// for the tests that count what the program does rather than what it
// writes.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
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
