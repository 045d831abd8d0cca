#include "platform/linux/client_processes.h"

#include <utility>

#include "platform/linux/pulse_mirror.h"

namespace platform::pulse {
namespace {

std::optional<std::string_view> view(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

}  // namespace

void ClientProcesses::serverIs(std::optional<pid_t> serverPid) {
  serverPid_ = serverPid;
  link_.reset();
}

const procfs::ServerLink& ClientProcesses::link() {
  if (!link_) link_ = procfs::currentLink(here_, serverPid_);
  return *link_;
}

bool ClientProcesses::claimed(std::uint32_t index, Claim claim,
                              ClientInfo& client) {
  auto [record, firstSight] = records_.try_emplace(index);
  if (!firstSight && record->second.claim == claim) return false;
  record->second.claim = std::move(claim);
  if (firstSight || record->second.resolvedIn != interval_) {
    resolve(record->second, client);
    return true;
  }
  record->second.stale = true;
  return false;
}

void ClientProcesses::resolve(Record& record, ClientInfo& client) {
  const Claim& claim = record.claim;
  std::optional<procfs::Established> process = procfs::hostProcess(
      {view(claim.securePid), view(claim.processId), view(claim.binary),
       view(claim.machineId), view(claim.hostName)},
      here_, link());
  client.pid = process ? std::optional(process->pid) : std::nullopt;
  client.connections = process ? process->connections : std::nullopt;
  client.executable = process ? std::move(process->executable) : "";
  // A claim of no pid reads nothing of /proc: it leaves the interval's
  // reading to the claim that follows, as a client's properties follow its
  // announcement.
  if (claim.securePid || claim.processId) record.resolvedIn = interval_;
  record.stale = false;
}

bool ClientProcesses::checking(std::map<std::uint32_t, ClientInfo>& clients) {
  ++interval_;
  bool changed = false;
  for (auto& [index, record] : records_) {
    if (!record.stale) continue;
    resolve(record, clients[index]);
    changed = true;
  }
  return changed;
}

void ClientProcesses::forget() {
  serverPid_.reset();
  link_.reset();
  records_.clear();
}

}  // namespace platform::pulse
