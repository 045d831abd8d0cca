// The mapping of the sound server's clients to the processes that hold
// their connections, kept beside the mirror: the mirror says what the
// server says of each client, and this finds which process that is, as
// the kernel shows it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "platform/linux/host_process.h"

namespace platform::pulse {

struct ClientInfo;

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

  ClientProcesses() = default;
  ClientProcesses(const ClientProcesses&) = delete;
  ClientProcesses& operator=(const ClientProcesses&) = delete;

  // The watch's own client's securePid, which names the server's process.
  void serverIs(std::optional<pid_t> serverPid);

  // A client came: its connection is not in the last reading of the
  // kernel's sockets.
  void clientCame() { link_.reset(); }

  // What the server says of a client now. Its process is looked for when
  // the client comes or its claim changes, at most once between two
  // checks: /proc is not read while nothing changes, nor for every change
  // of a client that changes without end. True when `client` changed.
  bool claimed(std::uint32_t index, Claim claim, ClientInfo& client);

  // The client went.
  void gone(std::uint32_t index) { records_.erase(index); }

  // A check begins: a client whose claim changed after its process was
  // looked for since the last check is looked for now. True when any of
  // `clients` changed.
  bool checking(std::map<std::uint32_t, ClientInfo>& clients);

  // A new connection to the server: nothing of the last one holds.
  void forget();

 private:
  struct Record {
    Claim claim;
    std::uint64_t resolvedIn = 0;  // the interval of the last /proc reading
    bool stale = false;            // the claim changed since that reading
  };

  void resolve(Record& record, ClientInfo& client);
  // What the kernel shows of the server's connections, read again once a
  // client came since it was last read.
  const procfs::ServerLink& link();

  // Read once: a client that comes is matched without reading them again.
  const procfs::Surroundings here_ = procfs::thisMachine();
  std::optional<pid_t> serverPid_;
  std::optional<procfs::ServerLink> link_;
  // Counts the checks: the time between two is an interval.
  std::uint64_t interval_ = 1;
  std::map<std::uint32_t, Record> records_;
};

}  // namespace platform::pulse
