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
#include <set>
#include <string>
#include <vector>

#include "platform/linux/identity/host_process.h"
#include "platform/linux/identity/process_exits.h"
#include "platform/linux/identity/secure_pid.h"

namespace platform::pulse {

struct ClientInfo;

// A live client, for the count rule.
struct Naming {
  std::uint32_t client;
  procfs::ClientClaim claim;
  // The process that its lookup found, where it has been looked up and
  // found one.
  std::optional<pid_t> found = std::nullopt;
  // Vouched for by the securePid that PipeWire set, not by a connection.
  bool secure = false;
};

// What one reading shows of a process that a lookup found.
struct Held {
  // The server's connections that it holds, by the inode of their ends.
  std::set<std::uint64_t> ends;
  std::optional<pid_t> innermost = std::nullopt;  // its pid in its namespace
  std::string executable = "";
};

// Whether a claim could resolve to the process, whatever its lookup did or
// will do: its claimed pid (or its securePid, where that is a claim too) is
// the process's, or its pid in its innermost namespace, and the process
// runs the claimed binary. The claim's machine is not asked: a container on
// this machine's pids can say it is another.
bool couldName(const procfs::ClientClaim& claim, pid_t pid, const Held& held,
               bool secureIsSet);

// The clients whose pid stands. Every live client that could name a
// process counts against it, one not looked up yet, one whose lookup found
// several processes and one of another machine too; a connection that two
// processes hold vouches for neither; and more clients than the process
// holds connections of its own leave it open which of them are its own, so
// none is. A securePid stands without a count, and counts against no
// process. `secureIsSet`: PipeWire sets the securePid, which elsewhere is
// a claim.
std::map<std::uint32_t, pid_t> countRule(const std::vector<Naming>& live,
                                         const std::map<pid_t, Held>& held,
                                         bool secureIsSet);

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

  // `here`: the machine's names and the /proc to read, which tests make
  // their own.
  explicit ClientProcesses(procfs::Surroundings here = procfs::thisMachine());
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
  // claim changed, is looked up at the next check; one that records, and
  // was never looked up with a pid to go by, at once.
  void claimed(std::uint32_t index, Claim claim);

  // The client has a record stream: where it was never looked up with a
  // pid to go by, it is now, while it is surely there, so that one that
  // records briefly between two checks is listed under its pid. A client that
  // only comes and goes before the check, as a status bar's pactl does, is
  // never looked up at all.
  void recording(std::uint32_t index);

  // The server removed the client. Its capture still shows at the next
  // check, under the last pid that a fresh reading gave it (nothing is
  // counted for it now: the connections may have changed since), unless
  // another process has that pid by then; it counts for nothing else.
  void went(std::uint32_t index);

  // The check has shown the client gone: nothing of it is kept.
  void forgetClient(std::uint32_t index);

  // A check, once the server's changes are in: where anything changed
  // since the last one (a client came, changed or went, a vouched process
  // exited), one reading of the kernel's sockets and of /proc serves every
  // lookup and the count; a quiet check reads nothing. Writes each client's
  // pid and executable into `clients`; true when any changed.
  bool checking(std::map<std::uint32_t, ClientInfo>& clients);

  // A new connection to the server: nothing of the last one holds.
  void forget();

  // Clients looked up so far, for the tests of what a change costs.
  std::uint64_t lookUps() const { return lookUps_; }

 private:
  enum class Look { kNone, kNew, kAgain };
  struct Record {
    Claim claim;
    bool live = true;
    Look look = Look::kNew;  // what the next reading does for it
    // The claim that its last lookup was made with, while nothing but its
    // claim has called for another.
    std::optional<Claim> lookedUpWith;
    // The process that the last lookup found; its connections are counted
    // at every reading.
    std::optional<procfs::Established> found;
    bool ambiguous = false;  // several processes qualified
    bool records = false;    // it has had a record stream
    // The last verdict made on a fresh reading, and the start time of the
    // process that it named: what a client that went is shown under.
    std::optional<pid_t> verdict;
    std::optional<std::uint64_t> verdictStarted;
    // Where PipeWire set its securePid: the process that connected.
    std::optional<procfs::SecurePid> secure;
    // The reading of the socket table when it came: its connection is in
    // every later one.
    std::uint64_t cameIn = 0;
  };
  // A process that vouches for a client.
  struct Vouched {
    // What tells another process at its pid, where no pidfd follows it and
    // once a client that it vouched for has gone.
    std::optional<std::uint64_t> startTime;
    Held held;  // at the latest reading
    // Its connections that every process's descriptors showed it holding
    // alone, once it vouched for a client on them.
    std::set<std::uint64_t> alone;
    bool exited = false;
  };

  // Reads the socket table again where a client to look up came since it
  // was last read (or `wanted`), at most once between two checks and once
  // at a check. False where it was needed and could not be; `read` says
  // whether it was read now.
  bool freshTable(bool atCheck, bool wanted, bool* read = nullptr);
  bool inTable(const Record& record) const {
    return tableRead_ > record.cameIn;
  }
  void sight(Record& record);
  void lookUp(std::map<std::uint32_t, Record>::value_type& client,
              procfs::Reading& reading);
  void lookUpAll(procfs::Reading& reading);
  static procfs::ClientClaim viewOf(const Claim& claim);
  bool namesAVouchedProcess(const Record& record) const;
  // The exits known since the last check, at no cost but the start times
  // of the processes beyond the pidfds whose pids are shown.
  void noteExits();
  void count(procfs::Reading& reading);
  void exited(pid_t pid);
  void unfollowUnnamed();
  // The count rule over the live clients, with each vouched process's
  // connections at the latest reading, as each live client's verdict.
  void judge();
  void vouch(pid_t pid, const std::string& executable);

  // Read once: a client that comes is matched without reading them again.
  const procfs::Surroundings here_;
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
  // A client's pid may show otherwise at the next check, whether or not it
  // reads anything.
  bool shown_ = false;
  std::uint64_t lookUps_ = 0;
};

}  // namespace platform::pulse
