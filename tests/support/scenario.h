// A scenario file for the test executable, removed when the test ends, and
// the child options that point the executable at it.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "tests/support/child_process.h"

class ScenarioFile {
 public:
  explicit ScenarioFile(nlohmann::json scenario) {
    char pathTemplate[] = "/tmp/velk-audio-scenario-XXXXXX";
    const int descriptor = mkstemp(pathTemplate);
    close(descriptor);
    path_ = pathTemplate;
    callLogPath_ = path_ + ".log";
    scenario["callLog"] = callLogPath_;
    std::ofstream(path_) << scenario.dump();
  }
  ~ScenarioFile() {
    std::remove(path_.c_str());
    std::remove(callLogPath_.c_str());
  }
  ScenarioFile(const ScenarioFile&) = delete;
  ScenarioFile& operator=(const ScenarioFile&) = delete;

  ChildOptions options(std::vector<std::string> arguments) const {
    ChildOptions options;
    options.arguments = std::move(arguments);
    options.environment["VELK_AUDIO_FAKE_SCENARIO"] = path_;
    return options;
  }

  // The platform calls of the run, written by the executable at its exit.
  std::vector<std::string> callLog() const {
    std::vector<std::string> entries;
    std::ifstream file(callLogPath_);
    for (std::string line; std::getline(file, line);) entries.push_back(line);
    return entries;
  }
  // Only the entries that start with one of the prefixes.
  std::vector<std::string> callLog(
      const std::vector<std::string>& prefixes) const {
    std::vector<std::string> kept;
    for (std::string& entry : callLog()) {
      for (const std::string& prefix : prefixes) {
        if (entry.starts_with(prefix)) {
          kept.push_back(std::move(entry));
          break;
        }
      }
    }
    return kept;
  }

 private:
  std::string path_;
  std::string callLogPath_;
};
