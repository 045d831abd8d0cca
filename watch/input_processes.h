// The processes that capture audio input now, as the audio system lists them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace InputProcesses {

// One capturing process: its bundle identifier (never empty in what
// running() returns) and its process id. Equal, and hashed, over both.
struct Process {
  Process(std::string bundleId, std::int32_t pid)
      : bundleId(std::move(bundleId)), pid(pid) {}

  std::string bundleId;
  std::int32_t pid;

  bool operator==(const Process&) const = default;
};

// The capturing processes in the audio system's order, without the program's
// own process and without processes that have no bundle identifier. Not
// sorted, duplicates kept. Every failure of the audio system shortens the
// list or empties it; nothing is reported.
std::vector<Process> running();

}  // namespace InputProcesses

template <>
struct std::hash<InputProcesses::Process> {
  std::size_t operator()(const InputProcesses::Process& process) const {
    std::size_t seed = std::hash<std::string>()(process.bundleId);
    const std::size_t pidBits = static_cast<std::uint32_t>(process.pid);
    // The usual way of folding a second field into a hash.
    return seed ^ (pidBits + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
  }
};
