// The process objects of the audio system on the sound server: one per
// process that owns at least one stream, from the server's clients, streams,
// sources and sinks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/audio_system.h"
#include "platform/linux/pulse/pulse_mirror.h"

namespace platform::pulse {

// The pid of a process that could not be established: no process on Linux
// has it, so it says that the process is not known rather than naming a
// wrong one.
inline constexpr std::int32_t kUnknownPid = 0;

// The bundle identifier of a client that gives no name and whose process
// is not known.
inline constexpr std::string_view kNamelessBundle = "unknown";

struct ProcessObject {
  AudioObjectID id;
  std::int32_t pid;  // kUnknownPid: not established
  bool runningInput;
  std::string bundleId;  // never empty
  // The indexes of its clients that own a stream, in order.
  std::vector<std::uint32_t> clients = {};
};

// The object id of a process: never 0 or 1, the same for a process in every
// reading.
inline AudioObjectID processObjectID(std::int32_t pid) {
  return static_cast<AudioObjectID>(pid) + 1;
}

// The object of the clients whose process is not known and that have one
// bundle identifier: that of its first client, apart from every process's
// and every layer object. Nothing tells such clients' processes apart, and
// their entries would be equal.
inline constexpr AudioObjectID kFirstUnknownProcessObject = 0x20000000;
inline AudioObjectID unknownProcessObjectID(std::uint32_t clientIndex) {
  return kFirstUnknownProcessObject + clientIndex;
}

// The process objects, in the order of each process's first client.
std::vector<ProcessObject> processObjects(const ServerState& state);

}  // namespace platform::pulse
