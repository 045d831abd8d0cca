#include "platform/linux/identity/client_processes.h"

#include <unistd.h>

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

std::optional<pid_t> pidIn(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return procfs::parsePid(*text);
}

}  // namespace

bool couldName(const procfs::ClientClaim& claim, pid_t pid, const Held& held,
               bool secureIsSet) {
  if (claim.binary && !claim.binary->empty() &&
      *claim.binary != held.executable) {
    return false;
  }
  auto names = [pid, &held](const std::optional<std::string_view>& text) {
    std::optional<pid_t> claimed =
        text ? procfs::parsePid(*text) : std::nullopt;
    return claimed && (*claimed == pid || claimed == held.innermost);
  };
  return names(claim.processId) || (!secureIsSet && names(claim.securePid));
}

std::map<std::uint32_t, pid_t> countRule(const std::vector<Naming>& live,
                                         const std::map<pid_t, Held>& held,
                                         bool secureIsSet) {
  std::map<std::uint64_t, std::size_t> holders;
  for (const auto& [pid, process] : held) {
    for (std::uint64_t end : process.ends) ++holders[end];
  }
  std::map<pid_t, std::size_t> own;
  for (const auto& [pid, process] : held) {
    own[pid] = static_cast<std::size_t>(std::ranges::count_if(
        process.ends,
        [&holders](std::uint64_t end) { return holders[end] == 1; }));
  }
  std::map<pid_t, std::size_t> claimants;
  for (const Naming& client : live) {
    if (client.secure) continue;
    for (const auto& [pid, process] : held) {
      if (client.found == pid ||
          couldName(client.claim, pid, process, secureIsSet)) {
        ++claimants[pid];
      }
    }
  }
  std::map<std::uint32_t, pid_t> standing;
  for (const Naming& client : live) {
    if (!client.found) continue;
    auto connections = own.find(*client.found);
    if (client.secure || (connections != own.end() &&
                          claimants[*client.found] <= connections->second)) {
      standing.emplace(client.client, *client.found);
    }
  }
  return standing;
}

// The checks come from the main queue, and so do the notes of exits.
ClientProcesses::ClientProcesses(procfs::Surroundings here)
    : here_(std::move(here)), exits_(dispatch_get_main_queue()) {}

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
    if (!record.live) continue;
    if (record.look == Look::kNone) record.look = Look::kAgain;
    record.lookedUpWith.reset();
    sight(record);
  }
  due_ = true;
}

// A securePid that PipeWire set is followed from the client's first sight:
// it names the process that connected, and no later one at its pid.
void ClientProcesses::sight(Record& record) {
  if (record.secure || !serverPid_) return;
  std::optional<pid_t> secure = pidIn(record.claim.securePid);
  if (!secure || *secure == *serverPid_) return;
  record.secure.emplace(*secure, exits_, here_);
}

void ClientProcesses::claimed(std::uint32_t index, Claim claim) {
  auto [record, firstSight] = records_.try_emplace(index);
  Record& client = record->second;
  if (!firstSight && client.live && client.claim == claim) return;
  // A claim that changes keeps the connection that it came with.
  if (firstSight) client.cameIn = readings_;
  client.claim = std::move(claim);
  client.live = true;
  sight(client);
  // Due while it is live: one that has gone by the check, never looked
  // up, costs that check nothing. One looked up before is looked up again
  // at the check, and not at all where its claim has come back to the one
  // it was looked up with: a claim that flips between checks costs what
  // any other property costs.
  if (client.look != Look::kNew) {
    client.look =
        client.lookedUpWith == client.claim ? Look::kNone : Look::kAgain;
  }
  if (client.records) recording(index);
}

void ClientProcesses::recording(std::uint32_t index) {
  auto record = records_.find(index);
  if (record == records_.end()) return;
  Record& client = record->second;
  client.records = true;
  // Looked up at once where it was never looked up with a pid to go by,
  // since that is what a brief recorder keeps: a client's claim may come
  // just after its first answer. Any later change waits for the check.
  const bool told = client.lookedUpWith && (client.lookedUpWith->processId ||
                                            client.lookedUpWith->securePid);
  if (!client.live || client.look == Look::kNone ||
      (client.look == Look::kAgain && told)) {
    return;
  }
  bool read = false;
  if (!freshTable(false, false, &read) && !inTable(client)) return;
  procfs::Reading reading(here_, *table_);
  lookUp(*record, reading);
  // A table read for it is a fresh reading: the verdict that it gives is
  // what the client keeps if it goes before the check.
  if (read) {
    count(reading);
    judge();
    shown_ = true;
  }
}

void ClientProcesses::went(std::uint32_t index) {
  auto record = records_.find(index);
  if (record == records_.end() || !record->second.live) return;
  Record& client = record->second;
  // It keeps the last verdict that a fresh reading gave it: the reading's
  // counts are stale by now, and counts for nothing from now on.
  client.live = false;
  if (client.verdict) shown_ = true;
  // Its process may hold one connection less now, and a process that it
  // could name may be named by no more clients than it holds connections.
  if (client.found) {
    due_ = true;
    tableWanted_ = true;
  }
  if (namesAVouchedProcess(client)) due_ = true;
  for (auto& [other, live] : records_) {
    if (live.live && live.ambiguous) {
      live.look = Look::kAgain;
      live.lookedUpWith.reset();
      due_ = true;
    }
  }
}

void ClientProcesses::forgetClient(std::uint32_t index) {
  auto record = records_.find(index);
  if (record == records_.end()) return;
  std::optional<pid_t> sighted;
  if (record->second.secure && record->second.secure->followed()) {
    sighted = record->second.secure->pid();
  }
  records_.erase(record);
  if (!sighted || vouched_.contains(*sighted)) return;
  for (const auto& [other, client] : records_) {
    if (client.secure && client.secure->followed() &&
        client.secure->pid() == *sighted) {
      return;
    }
  }
  exits_.unfollow(*sighted);
}

bool ClientProcesses::freshTable(bool atCheck, bool wanted, bool* read) {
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
  if (read != nullptr) *read = true;
  return true;
}

void ClientProcesses::vouch(pid_t pid, const std::string& executable) {
  auto old = vouched_.find(pid);
  // A pidfd that has not told an exit follows the same process.
  if (old != vouched_.end() && !old->second.exited && exits_.follows(pid) &&
      !exits_.exited(pid)) {
    return;
  }
  const std::optional<std::uint64_t> started =
      procfs::liveStartTimeOf(pid, here_);
  if (old != vouched_.end()) {
    if (!old->second.exited && !exits_.exited(pid) &&
        old->second.startTime == started) {
      return;
    }
    // Another process at the pid of one that exited: nothing that the
    // earlier one vouched for holds.
    exited(pid);
    vouched_.erase(pid);
    exits_.unfollow(pid);
  }
  // A pidfd of an earlier process at the pid.
  if (exits_.exited(pid)) {
    exited(pid);
    exits_.unfollow(pid);
  }
  Vouched& vouched = vouched_[pid];
  vouched.startTime = started;
  vouched.held.innermost = procfs::innermostPidOf(pid, here_);
  vouched.held.executable = executable;
  // Past the bound, or without pidfds, its start time tells its exit.
  exits_.follow(pid);
}

void ClientProcesses::lookUp(
    std::map<std::uint32_t, Record>::value_type& client,
    procfs::Reading& reading) {
  Record& record = client.second;
  const Claim& claim = record.claim;
  std::optional<std::string_view> securePid = view(claim.securePid);
  // One that PipeWire set names nobody once the process that connected
  // has exited.
  if (std::optional<pid_t> secure = pidIn(claim.securePid);
      secure && serverPid_ && *secure != *serverPid_ &&
      !(record.secure && record.secure->pid() == *secure &&
        record.secure->names(exits_, here_))) {
    securePid.reset();
  }
  ++lookUps_;
  procfs::Lookup lookup =
      procfs::lookUp({securePid, view(claim.processId), view(claim.binary),
                      view(claim.machineId), view(claim.hostName)},
                     reading);
  record.look = Look::kNone;
  record.lookedUpWith = claim;
  record.ambiguous = lookup.ambiguous;
  record.found.reset();
  if (lookup.process) {
    const pid_t pid = lookup.process->pid;
    vouch(pid, lookup.process->executable);
    // The latest reading of the process is this one.
    if (lookup.process->connections) {
      vouched_[pid].held.ends =
          reading.endsOf(pid).value_or(std::set<std::uint64_t>{});
    }
    record.found = std::move(lookup.process);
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

procfs::ClientClaim ClientProcesses::viewOf(const Claim& claim) {
  return {view(claim.securePid), view(claim.processId), view(claim.binary),
          view(claim.machineId), view(claim.hostName)};
}

bool ClientProcesses::namesAVouchedProcess(const Record& record) const {
  for (const auto& [pid, vouched] : vouched_) {
    if (!vouched.exited && couldName(viewOf(record.claim), pid, vouched.held,
                                     serverPid_.has_value())) {
      return true;
    }
  }
  return false;
}

// A process that vouched for clients has exited, or another has its pid:
// from now on it vouches for nothing, and the live clients that it vouched
// for are looked up afresh, under pid 0 until a lookup vouches again.
void ClientProcesses::exited(pid_t pid) {
  if (auto vouched = vouched_.find(pid); vouched != vouched_.end()) {
    vouched->second.exited = true;
  }
  for (auto& [index, record] : records_) {
    if (record.secure && record.secure->pid() == pid) record.secure->ended();
    if (!record.live || !record.found || record.found->pid != pid) continue;
    record.found.reset();
    record.verdict.reset();
    record.look = Look::kAgain;
    record.lookedUpWith.reset();
    due_ = true;
    shown_ = true;
  }
}

void ClientProcesses::noteExits() {
  std::set<pid_t> shown;
  for (auto& [index, record] : records_) {
    if (!record.live) continue;
    if (record.verdict) shown.insert(*record.verdict);
    // A securePid whose process has exited names nobody.
    if (record.secure && record.found && !record.found->connections &&
        !record.secure->names(exits_, here_)) {
      exited(record.found->pid);
    }
  }
  for (auto& [pid, vouched] : vouched_) {
    if (vouched.exited) continue;
    if (exits_.follows(pid)) {
      if (exits_.exited(pid)) exited(pid);
    } else if (shown.contains(pid) &&
               procfs::liveStartTimeOf(pid, here_) != vouched.startTime) {
      // Beyond the pidfds, the start time of every process that a pid
      // shown names.
      exited(pid);
    }
  }
}

void ClientProcesses::unfollowUnnamed() {
  std::set<pid_t> named;
  std::set<pid_t> sighted;
  for (const auto& [index, record] : records_) {
    if (!record.live) continue;
    if (record.found) named.insert(record.found->pid);
    if (record.secure && record.secure->followed()) {
      sighted.insert(record.secure->pid());
    }
  }
  for (auto vouched = vouched_.begin(); vouched != vouched_.end();) {
    if (named.contains(vouched->first)) {
      ++vouched;
      continue;
    }
    if (!sighted.contains(vouched->first)) exits_.unfollow(vouched->first);
    vouched = vouched_.erase(vouched);
  }
}

// Every vouched process's connections in this one reading, once it is
// sure to be the process that vouched.
void ClientProcesses::count(procfs::Reading& reading) {
  for (auto& [pid, vouched] : vouched_) {
    if (vouched.exited) continue;
    if (exits_.exited(pid) ||
        procfs::liveStartTimeOf(pid, here_) != vouched.startTime) {
      exited(pid);
      continue;
    }
    vouched.held.ends = reading.endsOf(pid).value_or(std::set<std::uint64_t>{});
  }
}

void ClientProcesses::judge() {
  std::map<pid_t, Held> held;
  for (const auto& [pid, vouched] : vouched_) {
    if (!vouched.exited) held.emplace(pid, vouched.held);
  }
  std::vector<Naming> live;
  for (const auto& [index, record] : records_) {
    if (!record.live) continue;
    Naming& naming = live.emplace_back(Naming{index, viewOf(record.claim)});
    if (record.look == Look::kNone && record.found) {
      naming.found = record.found->pid;
      naming.secure = !record.found->connections;
    }
  }
  std::map<std::uint32_t, pid_t> stands =
      countRule(live, held, serverPid_.has_value());
  // Before a process vouches on a connection that it was not seen to hold
  // alone, every process's descriptors say whether another holds it too:
  // then it vouches for neither.
  std::set<std::uint64_t> anew;
  for (const auto& [index, stand] : stands) {
    if (!records_.at(index).found->connections) continue;
    const Vouched& vouched = vouched_[stand];
    for (std::uint64_t end : held[stand].ends) {
      if (!vouched.alone.contains(end)) anew.insert(end);
    }
  }
  if (!anew.empty()) {
    const std::map<std::uint64_t, std::vector<pid_t>> holders =
        procfs::holdersOf(anew, here_, getpid());
    for (const auto& [end, pids] : holders) {
      for (pid_t holder : pids) held[holder].ends.insert(end);
      if (pids.size() == 1) {
        if (auto vouched = vouched_.find(pids.front());
            vouched != vouched_.end()) {
          vouched->second.alone.insert(end);
        }
      }
    }
    stands = countRule(live, held, serverPid_.has_value());
  }
  for (auto& [index, record] : records_) {
    if (!record.live) continue;
    auto stand = stands.find(index);
    record.verdict =
        stand == stands.end() ? std::nullopt : std::optional(stand->second);
    record.verdictStarted =
        record.verdict ? vouched_[*record.verdict].startTime : std::nullopt;
  }
}

bool ClientProcesses::checking(std::map<std::uint32_t, ClientInfo>& clients) {
  noteExits();
  for (const auto& [index, record] : records_) {
    due_ = due_ || (record.live && record.look != Look::kNone);
  }
  if (due_) {
    freshTable(true, tableWanted_);
    procfs::Reading reading(here_, *table_);
    lookUpAll(reading);
    // Only the processes that live clients name are followed.
    unfollowUnnamed();
    count(reading);
    judge();
    due_ = false;
    for (const auto& [index, record] : records_) {
      due_ = due_ || (record.live && record.look != Look::kNone);
    }
    shown_ = true;
  }
  readBetweenChecks_ = false;
  if (!shown_) return false;
  shown_ = false;

  bool changed = false;
  for (auto& [index, record] : records_) {
    std::optional<pid_t> pid = record.verdict;
    // A client that went keeps its last verdict, unless another process
    // has been given that pid since.
    if (!record.live && pid) {
      std::optional<std::uint64_t> started = procfs::startTimeOf(*pid, here_);
      if (started && started != record.verdictStarted) pid.reset();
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
  for (const auto& [index, record] : records_) {
    if (record.secure && record.secure->followed()) {
      exits_.unfollow(record.secure->pid());
    }
  }
  records_.clear();
  for (const auto& [pid, vouched] : vouched_) exits_.unfollow(pid);
  vouched_.clear();
  due_ = false;
  shown_ = false;
}

}  // namespace platform::pulse
