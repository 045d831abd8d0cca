// The mapping of the sound server's clients to the processes that hold
// their connections, kept beside the mirror: the mirror says what the
// server says of each client, and this finds, at each check, which process
// that is, as the kernel shows it then.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "platform/linux/identity/host_process.h"
#include "platform/linux/identity/process_exits.h"

namespace platform::pulse {

struct ClientInfo;

// A live client that names a process, for the count rule.
struct Naming {
  std::uint32_t client;
  pid_t pid;
  // Vouched for by the securePid that PipeWire set, not by a connection.
  bool secure;
};

// The clients whose pid stands: more clients that name a process than it
// holds connections to the server in one reading (`held`) leave it open
// which of them are its own, so none is; the securePid is not counted.
std::map<std::uint32_t, pid_t> countRule(
    const std::vector<Naming>& live, const std::map<pid_t, std::size_t>& held);

class ClientProcesses {
 public:
  // A client's own word about its process, as the server last gave it.
  struct Claim {
    std::optional<std::string> securePid;
    std::optional<std::string> processId;
    std::optional<std::string> binary;
    std::optional<std::string> machineId;
    std::optional<std::string> hostName;
    bool operator==(const Claim&) const = default;
  };

  // The longest that one check spends looking clients up, so that every
  // check is done on time whatever the clients do.
  static constexpr std::chrono::milliseconds kLookupBudget{100};

  ClientProcesses();
  ~ClientProcesses();
  ClientProcesses(const ClientProcesses&) = delete;
  ClientProcesses& operator=(const ClientProcesses&) = delete;

  // The watch's own client's securePid, which names the server's process.
  void serverIs(std::optional<pid_t> serverPid);

  // The file of the server's listener, where the route knows it (the socket
  // it connected to): its connections alone count, and those of no other
  // route's. Without it, those of every listener that the watch's own
  // connections reached but other routes' count.
  void listenerIs(std::optional<procfs::SocketFile> listener);

  // What the server says of a client now: a client that came, or whose
  // claim changed, is looked up at the next check, or at once if it
  // records.
  void claimed(std::uint32_t index, Claim claim);

  // The client has a record stream: it is looked up now, while it is surely
  // there, so that one that records briefly between two checks is listed
  // under its pid. A client that only comes and goes before the check, as
  // a status bar's pactl does, is never looked up at all.
  void recording(std::uint32_t index);

  // The server removed the client. Its capture still shows at the next
  // check, under the pid that it had; it counts for nothing else.
  void went(std::uint32_t index);

  // The check has shown the client gone: nothing of it is kept.
  void forgetClient(std::uint32_t index) { records_.erase(index); }

  // A check, once the server's changes are in: where anything changed
  // since the last one (a client came, changed or went, a vouched process
  // exited), one reading of the kernel's sockets and of /proc serves every
  // lookup and the count; a quiet check reads nothing. Writes each client's
  // pid and executable into `clients`; true when any changed.
  bool checking(std::map<std::uint32_t, ClientInfo>& clients);

  // A new connection to the server: nothing of the last one holds.
  void forget();

 private:
  enum class Look { kNone, kNew, kAgain };
  struct Record {
    Claim claim;
    bool live = true;
    Look look = Look::kNew;  // what the next reading does for it
    // The process that the last lookup found; its connections are counted
    // at every reading.
    std::optional<procfs::Established> found;
    bool ambiguous = false;  // several processes qualified
    bool records = false;    // it has had a record stream
    // What a client that went is shown under: what it had as it went.
    std::optional<std::optional<pid_t>> wentWith;
    // Its process exited: looked up again at the next check.
    bool lookNext = false;
    // The reading of the socket table when it came: its connection is in
    // every later one.
    std::uint64_t cameIn = 0;
  };
  // A process that vouches for a client.
  struct Vouched {
    // Where no pidfd follows it, what tells another process at its pid.
    std::optional<std::uint64_t> startTime;
    std::size_t connections = 0;  // at the latest reading
    bool exited = false;
  };

  // Reads the socket table again where a client to look up came since it
  // was last read (or `wanted`), at most once between two checks and once
  // at a check. False where it was needed and could not be.
  bool freshTable(bool atCheck, bool wanted);
  bool inTable(const Record& record) const {
    return tableRead_ > record.cameIn;
  }
  void lookUp(std::map<std::uint32_t, Record>::value_type& client,
              procfs::Reading& reading);
  void lookUpAll(procfs::Reading& reading);
  void count(procfs::Reading& reading);
  void exited(pid_t pid, Vouched& vouched);
  // The count rule over the live clients, with each vouched process's
  // connections at the latest reading.
  std::map<std::uint32_t, pid_t> standing();
  void vouch(pid_t pid);

  // Read once: a client that comes is matched without reading them again.
  const procfs::Surroundings here_ = procfs::thisMachine();
  std::optional<pid_t> serverPid_;
  std::optional<procfs::SocketFile> listener_;
  std::map<std::uint32_t, Record> records_;
  std::map<pid_t, Vouched> vouched_;
  procfs::ProcessExits exits_;
  // Something since the last reading that the next must look at.
  bool due_ = false;
  // The latest reading of the socket table, and which it was: they are
  // numbered by the clients' comings too.
  std::optional<procfs::ServerLink> table_;
  std::uint64_t tableRead_ = 0;
  std::uint64_t readings_ = 0;
  bool tableWanted_ = false;  // a connection may have ended since
  bool readBetweenChecks_ = false;
};

}  // namespace platform::pulse
