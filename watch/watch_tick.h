// One tick of the watch: enumerate the capturing processes and, when their
// set differs from the last one reported, write a watch line to standard
// output.
#pragma once

#include <optional>
#include <unordered_set>
#include <vector>

#include "output/event_record.h"
#include "watch/input_processes.h"

struct WatchState {
  // Absent until the first tick, which therefore always writes a line.
  std::optional<std::unordered_set<InputProcesses::Process>> lastReported;
};

// The watch line's record: "event" and "processes" in the list's order.
EventRecord inputProcessesRecord(
    const std::vector<InputProcesses::Process>& processes);

void watchTick(WatchState& state);
