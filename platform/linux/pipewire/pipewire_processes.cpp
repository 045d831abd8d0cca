/*
 * Reduces a graph snapshot to the processes that capture. The path runs from nodes taking input to
 * the clients owning them; pulse clients are then passed on by serial, the daemon's own are
 * dropped, and the rest become process objects merged by pid or, lacking one, by label.
 */
#include "platform/linux/pipewire/pipewire_processes.h"

#include <map>
#include <string>

namespace platform::pipewire {
namespace {

// The label rule of the pulse route: the client's name for itself, then
// the kernel's for its process.
std::string label(const pulse::ClientInfo& client) {
  for (const auto* name :
       {&client.applicationId, &client.binary, &client.applicationName}) {
    // A name that is set but empty counts as missing, so the next one is tried.
    if (*name && !(*name)->empty()) return **name;
  }
  if (!client.executable.empty()) return client.executable;
  return std::string(pulse::kNamelessBundle);
}

}  // namespace

Capture capture(const GraphState& state) {
  Capture found;
  for (const auto& [key, client] : state.clients) {
    // Collected whether or not the client captures, unlike the other sets.
    if (client.named && !client.ofPulse && !client.ofDaemon) {
      found.nativeClients.insert(static_cast<std::uint32_t>(client.serial));
    }
  }
  // A set, so a client with several input nodes counts once, and clients come in ascending key
  // order.
  std::set<std::uint32_t> capturing;
  for (std::uint32_t node : nodesTakingInput(state.graph)) {
    auto entry = state.graph.nodes.find(node);
    if (entry != state.graph.nodes.end() && entry->second.client != kNoId) {
      capturing.insert(entry->second.client);
    }
  }
  std::map<std::int32_t, std::size_t> byPid;
  std::map<std::string, std::size_t> unknownByLabel;
  for (std::uint32_t key : capturing) {
    auto client = state.clients.find(key);
    auto identity = state.identities.find(key);
    if (client == state.clients.end() || identity == state.identities.end() ||
        !client->second.named) {
      continue;
    }
    if (client->second.ofPulse) {
      (client->second.went ? found.pulseClientsThatWent : found.pulseClients)
          .insert(static_cast<std::uint32_t>(client->second.serial));
      continue;
    }
    if (client->second.ofDaemon) continue;
    const std::string name = label(identity->second);
    // The lowest key wins: clients 40 and 52 without a pid but with one label give a single
    // object, 0x28000028.
    if (const std::optional<pid_t> pid = identity->second.pid) {
      if (byPid.try_emplace(*pid, found.processes.size()).second) {
        found.processes.push_back(
            {pulse::processObjectID(*pid), *pid, true, name});
      }
    } else if (unknownByLabel.try_emplace(name, found.processes.size())
                   .second) {
      found.processes.push_back(
          {kFirstUnknownProcessObject + key, pulse::kUnknownPid, true, name});
    }
  }
  return found;
}

}  // namespace platform::pipewire
