// The process objects of the audio system on the sound server: one per
// process that owns at least one stream, from one reading of the server's
// clients, streams and sources.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio_system.h"
#include "platform/linux/pulse_mirror.h"

namespace platform::pulse {

struct ProcessObject {
  AudioObjectID id;
  std::int32_t pid;
  bool runningInput;
  std::optional<std::string> bundleId;
};

// A process id as the server's text gives it: a positive decimal integer
// that fits 32 bits, else nothing.
std::optional<std::int32_t> parseProcessId(const std::string& text);

// The object id of a process: never 0 or 1, the same for a process in every
// reading.
inline AudioObjectID processObjectID(std::int32_t pid) {
  return static_cast<AudioObjectID>(pid) + 1;
}

// The process objects, in the order of each process's first client.
std::vector<ProcessObject> processObjects(const ServerState& state);

}  // namespace platform::pulse
