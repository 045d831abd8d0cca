// The watch lines that the black-box tests expect, and the process objects
// of the scenarios that make them.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

inline const std::string kEmptyWatchLine =
    "{\"event\":\"input_processes\",\"processes\":[]}\n";

// A process object of a scenario file that captures input.
inline nlohmann::json process(int id, int pid, const char* bundleId) {
  return {{"id", id}, {"pid", pid}, {"bundleId", bundleId}};
}

// The watch line that lists the (bundle id, pid) pairs in order.
inline std::string watchLine(
    const std::vector<std::pair<std::string, int>>& processes) {
  std::string text = "{\"event\":\"input_processes\",\"processes\":[";
  for (std::size_t i = 0; i < processes.size(); ++i) {
    if (i > 0) text += ",";
    text += "{\"bundleId\":\"" + processes[i].first +
            "\",\"pid\":" + std::to_string(processes[i].second) + "}";
  }
  return text + "]}\n";
}
