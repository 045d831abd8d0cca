// The route's view of PipeWire's graph, as the registry shows it, and the
// rule of where input flows through it.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>

namespace platform::pipewire {

// The id that names no object: a node of no client's own.
inline constexpr std::uint32_t kNoId = 0xffffffff;

struct Node {
  std::uint32_t client = kNoId;  // "client.id": the daemon's own have none
  std::string mediaClass;        // "media.class"; a JACK client's has none
  // "node.link-group": the nodes of one loopback or filter, which pass
  // what one of them takes on through the others, with no link between.
  std::string linkGroup;
};

// What flows from one node's output port into another's input port. Which
// ports does not matter: every output port of a node carries the same, the
// monitor ports of a sink what it plays, and those of a null sink made a
// source (which PipeWire marks as monitors) what it captures.
struct Link {
  std::uint32_t outputNode = kNoId;
  std::uint32_t inputNode = kNoId;
  // Active at any moment since the last check, though it may not be now,
  // or may be gone.
  bool carried = false;
};

// Keyed by the objects' global ids. What went since the last check is
// still there until the next one.
struct Graph {
  std::map<std::uint32_t, Node> nodes;
  std::map<std::uint32_t, Link> links;
};

// The nodes that take input: through a link that carried it since the last
// check, from a node that carries input. A node carries input when it is a
// source of input (of any "Audio/Source" class), or when it, or a node of
// its link group, takes input and so passes it on (a loopback, a filter, a
// sink, whose monitor then carries it; a chain of them). A sink that only
// plays carries nothing.
std::set<std::uint32_t> nodesTakingInput(const Graph& graph);

}  // namespace platform::pipewire
