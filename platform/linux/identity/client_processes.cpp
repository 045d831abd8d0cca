#include "platform/linux/identity/client_processes.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "platform/linux/pulse/pulse_mirror.h"

namespace platform::pulse {
namespace {

using Clock = std::chrono::steady_clock;

// The listeners that routes have named as theirs, one a route, all read on
// the checks' queue.
std::vector<procfs::SocketFile>& namedListeners() {
  static auto* const listeners = new std::vector<procfs::SocketFile>();
  return *listeners;
}

void unname(const std::optional<procfs::SocketFile>& listener) {
  if (!listener) return;
  auto& named = namedListeners();
  if (auto found = std::ranges::find(named, *listener); found != named.end()) {
    named.erase(found);
  }
}

std::optional<std::string_view> view(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

}  // namespace

std::map<std::uint32_t, pid_t> countRule(
    const std::vector<Naming>& live, const std::map<pid_t, std::size_t>& held) {
  std::map<pid_t, std::size_t> naming;
  for (const Naming& client : live) {
    if (!client.secure) ++naming[client.pid];
  }
  std::map<std::uint32_t, pid_t> standing;
  for (const Naming& client : live) {
    auto connections = held.find(client.pid);
    if (client.secure || (connections != held.end() &&
                          naming[client.pid] <= connections->second)) {
      standing.emplace(client.client, client.pid);
    }
  }
  return standing;
}

// The checks come from the main queue, and so do the notes of exits.
ClientProcesses::ClientProcesses() : exits_(dispatch_get_main_queue()) {}

ClientProcesses::~ClientProcesses() { unname(listener_); }

void ClientProcesses::listenerIs(std::optional<procfs::SocketFile> listener) {
  if (listener_ == listener) return;
  unname(listener_);
  listener_ = listener;
  if (listener_) namedListeners().push_back(*listener_);
  table_.reset();
  due_ = true;
}

void ClientProcesses::serverIs(std::optional<pid_t> serverPid) {
  if (serverPid_ == serverPid) return;
  serverPid_ = serverPid;
  if (table_) table_->serverPid = serverPid;
  // What a securePid means has changed: every client is looked up again.
  for (auto& [index, record] : records_) {
    if (record.live && record.look == Look::kNone) record.look = Look::kAgain;
  }
  due_ = true;
}

void ClientProcesses::claimed(std::uint32_t index, Claim claim) {
  auto [record, firstSight] = records_.try_emplace(index);
  Record& client = record->second;
  if (!firstSight && client.live && client.claim == claim) return;
  // A claim that changes keeps the connection that it came with.
  if (firstSight) client.cameIn = readings_;
  client.claim = std::move(claim);
  client.live = true;
  if (client.look == Look::kNone) client.look = Look::kAgain;
  due_ = true;
  if (client.records) recording(index);
}

void ClientProcesses::recording(std::uint32_t index) {
  auto record = records_.find(index);
  if (record == records_.end()) return;
  record->second.records = true;
  if (!record->second.live || record->second.look == Look::kNone) return;
  if (!freshTable(false, false) && !inTable(record->second)) return;
  procfs::Reading reading(here_, *table_);
  lookUp(*record, reading);
}

void ClientProcesses::went(std::uint32_t index) {
  auto record = records_.find(index);
  if (record == records_.end() || !record->second.live) return;
  // It keeps the pid that the latest reading gave it, and counts for
  // nothing from now on.
  const std::map<std::uint32_t, pid_t> stands = standing();
  auto pid = stands.find(index);
  record->second.wentWith =
      pid == stands.end() ? std::nullopt : std::optional(pid->second);
  record->second.live = false;
  // Its process may hold one connection less now, and a process that
  // another client's claim could not tell from this one's may be alone.
  if (record->second.found) {
    due_ = true;
    tableWanted_ = true;
  }
  for (auto& [other, client] : records_) {
    if (client.live && client.ambiguous) {
      client.look = Look::kAgain;
      due_ = true;
    }
  }
}

bool ClientProcesses::freshTable(bool atCheck, bool wanted) {
  bool needed = wanted || !table_;
  for (const auto& [index, record] : records_) {
    needed = needed ||
             (record.live && record.look != Look::kNone && !inTable(record));
  }
  if (!needed) return true;
  if (!atCheck && readBetweenChecks_) return false;
  readBetweenChecks_ = readBetweenChecks_ || !atCheck;
  procfs::Listeners listeners{listener_, {}};
  if (!listener_) listeners.others = namedListeners();
  table_ = procfs::currentLink(here_, serverPid_, listeners);
  tableRead_ = ++readings_;
  tableWanted_ = false;
  return true;
}

void ClientProcesses::vouch(pid_t pid) {
  // Another process at the pid of one that exited.
  if (auto old = vouched_.find(pid);
      old != vouched_.end() && old->second.exited) {
    exits_.unfollow(pid);
    vouched_.erase(old);
  }
  auto [vouched, isNew] = vouched_.try_emplace(pid);
  if (!isNew) return;
  // Past the bound, or without pidfds, the start time tells another process
  // at the pid, at the next check that reads /proc anyway.
  if (!exits_.follow(pid)) {
    vouched->second.startTime = procfs::startTimeOf(pid, here_);
  }
}

void ClientProcesses::lookUp(
    std::map<std::uint32_t, Record>::value_type& client,
    procfs::Reading& reading) {
  Record& record = client.second;
  const Claim& claim = record.claim;
  procfs::Lookup lookup = procfs::lookUp(
      {view(claim.securePid), view(claim.processId), view(claim.binary),
       view(claim.machineId), view(claim.hostName)},
      reading);
  record.look = Look::kNone;
  record.ambiguous = lookup.ambiguous;
  record.found = std::move(lookup.process);
  if (record.found) {
    vouch(record.found->pid);
    // The latest reading of the process is this one.
    if (record.found->connections) {
      vouched_[record.found->pid].connections = *record.found->connections;
    }
  }
  due_ = true;
}

// New clients first, then those that changed again; what the budget leaves
// over is looked up at the next check, under pid 0 until then.
void ClientProcesses::lookUpAll(procfs::Reading& reading) {
  const auto deadline = Clock::now() + kLookupBudget;
  for (Look pass : {Look::kNew, Look::kAgain}) {
    for (auto& client : records_) {
      const Record& record = client.second;
      if (!record.live || record.look != pass || !inTable(record)) continue;
      if (Clock::now() > deadline) return;
      lookUp(client, reading);
    }
  }
}

// Every vouched process's connections in this one reading. A process that
// is not the one that vouched any more leaves its clients to be looked up
// again.
// A process that vouched for clients has exited. Those that were its own
// go with it, as the server will tell, and keep what they had till then;
// the others are looked up again at the next check. A pid that is given to
// another process meanwhile counts for nothing.
void ClientProcesses::exited(pid_t pid, Vouched& vouched) {
  vouched.exited = true;
  for (auto& [index, record] : records_) {
    if (record.live && record.found && record.found->pid == pid) {
      record.lookNext = true;
    }
  }
}

// Every vouched process's connections in this one reading.
void ClientProcesses::count(procfs::Reading& reading) {
  for (auto& [pid, vouched] : vouched_) {
    if (vouched.exited) continue;
    const bool alive =
        exits_.follows(pid)
            ? !exits_.exited(pid) && !procfs::hasExited(pid, here_)
            : vouched.startTime &&
                  procfs::startTimeOf(pid, here_) == vouched.startTime;
    if (!alive) {
      exited(pid, vouched);
      continue;
    }
    vouched.connections = reading.connectionsOf(pid).value_or(0);
  }
}

std::map<std::uint32_t, pid_t> ClientProcesses::standing() {
  std::vector<Naming> live;
  std::map<pid_t, std::size_t> held;
  for (const auto& [index, record] : records_) {
    if (!record.live || record.look != Look::kNone || !record.found) continue;
    const pid_t pid = record.found->pid;
    const bool secure = !record.found->connections;
    live.push_back({index, pid, secure});
    if (secure) continue;
    held[pid] = vouched_[pid].connections;
  }
  return countRule(live, held);
}

bool ClientProcesses::checking(std::map<std::uint32_t, ClientInfo>& clients) {
  // The clients of a process that had exited by the last check and that
  // the server still lists: they are not that process's own, which would
  // have gone with it, and are looked up afresh.
  for (auto& [index, record] : records_) {
    if (!record.lookNext) continue;
    record.lookNext = false;
    if (!record.live) continue;
    record.look = Look::kAgain;
    record.found.reset();
    due_ = true;
  }
  for (auto& [pid, vouched] : vouched_) {
    if (!vouched.exited && exits_.exited(pid)) exited(pid, vouched);
  }
  if (!due_) {
    readBetweenChecks_ = false;
    return false;
  }
  freshTable(true, tableWanted_);
  readBetweenChecks_ = false;
  procfs::Reading reading(here_, *table_);
  lookUpAll(reading);
  // Only the processes that live clients name are followed.
  for (auto vouched = vouched_.begin(); vouched != vouched_.end();) {
    bool named = false;
    for (const auto& [index, record] : records_) {
      named = named || (record.live && record.found &&
                        record.found->pid == vouched->first);
    }
    if (named) {
      ++vouched;
    } else {
      exits_.unfollow(vouched->first);
      vouched = vouched_.erase(vouched);
    }
  }
  count(reading);
  due_ = false;
  for (const auto& [index, record] : records_) {
    due_ = due_ ||
           (record.live && (record.look != Look::kNone || record.lookNext));
  }

  const std::map<std::uint32_t, pid_t> stands = standing();
  bool changed = false;
  for (auto& [index, record] : records_) {
    std::optional<pid_t> pid;
    if (!record.live) {
      // A client that went keeps what it had when it was live.
      if (!record.wentWith) continue;
      pid = *record.wentWith;
      record.wentWith.reset();
    } else if (auto stand = stands.find(index); stand != stands.end()) {
      pid = stand->second;
    }
    std::string executable = record.look == Look::kNone && record.found
                                 ? record.found->executable
                                 : "";
    auto client = clients.find(index);
    if (client == clients.end()) continue;
    if (client->second.pid != pid || client->second.executable != executable) {
      client->second.pid = pid;
      client->second.executable = std::move(executable);
      changed = true;
    }
  }
  return changed;
}

void ClientProcesses::forget() {
  serverPid_.reset();
  table_.reset();
  tableWanted_ = false;
  readBetweenChecks_ = false;
  records_.clear();
  for (const auto& [pid, vouched] : vouched_) exits_.unfollow(pid);
  vouched_.clear();
  due_ = false;
}

}  // namespace platform::pulse
