#include "platform/linux/pipewire/pipewire_graph.h"

#include <string_view>

namespace platform::pipewire {
namespace {

bool sourceOfInput(const Node& node) {
  constexpr std::string_view kSource = "Audio/Source";
  const std::string_view mediaClass = node.mediaClass;
  return mediaClass.starts_with(kSource) &&
         (mediaClass.size() == kSource.size() ||
          mediaClass[kSource.size()] == '/');
}

}  // namespace

std::set<std::uint32_t> nodesTakingInput(const Graph& graph) {
  std::set<std::uint32_t> taking;
  std::set<std::string> groupsTaking;
  const auto passesOn = [&](std::uint32_t id, const Node& node) {
    return taking.contains(id) ||
           (!node.linkGroup.empty() && groupsTaking.contains(node.linkGroup));
  };
  const auto carriesInput = [&](const Link& link) {
    auto node = graph.nodes.find(link.outputNode);
    if (node == graph.nodes.end()) return false;
    return sourceOfInput(node->second) || passesOn(node->first, node->second);
  };
  // Each round carries input one step further, until none does.
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [id, link] : graph.links) {
      if (!link.carried || taking.contains(link.inputNode) ||
          !carriesInput(link)) {
        continue;
      }
      taking.insert(link.inputNode);
      grew = true;
      auto node = graph.nodes.find(link.inputNode);
      if (node != graph.nodes.end() && !node->second.linkGroup.empty()) {
        groupsTaking.insert(node->second.linkGroup);
      }
    }
  }
  return taking;
}

}  // namespace platform::pipewire
