#include "watch/watch_tick.h"

#include "output/json_line.h"
#include "platform/files_and_threads.h"

EventRecord inputProcessesRecord(
    const std::vector<InputProcesses::Process>& processes) {
  EventValue::Array entries;
  entries.reserve(processes.size());
  for (const InputProcesses::Process& process : processes) {
    entries.push_back(
        EventRecord{{"bundleId", process.bundleId}, {"pid", process.pid}});
  }
  return EventRecord{{"event", "input_processes"},
                     {"processes", std::move(entries)}};
}

void watchTick(WatchState& state) {
  const std::vector<InputProcesses::Process> processes =
      InputProcesses::running();
  std::unordered_set<InputProcesses::Process> current(processes.begin(),
                                                      processes.end());
  if (state.lastReported == current) return;
  // The new set is remembered before the line is made, so a record that the
  // writer refuses is not retried on every tick.
  state.lastReported = std::move(current);

  if (std::optional<std::string> line =
          jsonLine(inputProcessesRecord(processes))) {
    platform::writeData(platform::FileHandle::standardOutput, *line);
  }
}
