// What the PipeWire route says captures: the processes whose own clients'
// nodes take input, and the clients of the pulse protocol whose streams do,
// which the pulse route names.
#pragma once

#include <cstdint>
#include <set>
#include <vector>

#include "platform/linux/pipewire/pipewire_mirror.h"
#include "platform/linux/pulse/pulse_processes.h"

namespace platform::pipewire {

// The objects of the clients whose process is not known, one per label, as
// on the pulse route, apart from that route's.
inline constexpr AudioObjectID kFirstUnknownProcessObject = 0x28000000;

struct Capture {
  // Every process that captures, once, under its vouched pid or 0, with the
  // label of its first client that captures.
  std::vector<pulse::ProcessObject> processes;
  // The pulse route's indexes of the clients of that protocol that capture,
  // and of those that captured and went since the last check.
  std::set<std::uint32_t> pulseClients;
  std::set<std::uint32_t> pulseClientsThatWent;
  // The indexes under which pipewire-pulse shows this route's own clients
  // (native PipeWire and JACK clients) to the pulse route: what they take,
  // and who they are, is this route's to say.
  std::set<std::uint32_t> nativeClients;
};

Capture capture(const GraphState& state);

}  // namespace platform::pipewire
