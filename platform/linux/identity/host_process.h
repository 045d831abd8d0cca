// Which process owns a sound-server client, found in /proc and vouched for
// by the kernel. A client's own word for its process id cannot be taken as
// it is: a client in a pid namespace (a sandboxed or containerised app)
// gives its pid inside that namespace, which here names another process or
// none, a client of another machine gives a pid of that machine, and any
// client can claim any number. So a claim only says where to look: the pid
// is one whose process holds a connection to the server, as the kernel
// shows it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/linux/identity/socket_diagnostics.h"

namespace platform::procfs {

// What the server's properties of a client say about its process.
struct ClientClaim {
  std::optional<std::string_view> securePid;  // "pipewire.sec.pid"
  std::optional<std::string_view> processId;  // "application.process.id"
  std::optional<std::string_view> binary;     // "application.process.binary"
  // "application.process.machine_id" and "application.process.host"
  std::optional<std::string_view> machineId = std::nullopt;
  std::optional<std::string_view> hostName = std::nullopt;
};

// Where the watch runs: read once, since the machine's names do not change
// while it runs, and the client callbacks must not read them every time.
struct Surroundings {
  std::string procRoot = "/proc";
  // As libpulse gives its own clients' machine_id: /etc/machine-id, else
  // /var/lib/dbus/machine-id, else the host name.
  std::string machineId;
  std::string hostName;
};
Surroundings thisMachine();

// A process id as a property's text gives it: a positive decimal integer
// that fits 32 bits, else nothing.
std::optional<pid_t> parsePid(std::string_view text);

// The text with each byte of every sequence that is not valid UTF-8 made
// '_', as libpulse does to the binary's file name that it reports.
std::string utf8Filter(std::string_view text);

// Whether the claim's machine is another one than this: its machine id,
// else its host name, differs from this machine's.
bool ofAnotherMachine(const ClientClaim& claim, const Surroundings& here);

// What the kernel shows of the server's connections at one moment.
struct ServerLink {
  // The client ends of the connections that the server accepted on the
  // listener that the watch's own connection reached; nothing where the
  // kernel does not show them (no socket diagnostics, a server reached
  // over TCP).
  std::optional<std::unordered_set<std::uint64_t>> clientEnds;
  // The server's own process, where the watch's own client carries a
  // securePid: then the server is PipeWire, which reads every client's
  // from its socket, and pipewire-pulse's own is that of every client of
  // the pulse protocol. Nothing on a server that sets no securePid of its
  // own, where a client's is a claim like any other.
  std::optional<pid_t> serverPid;
  pid_t watchPid = 0;
};

// Which of the listeners that the watch's own connections reached are the
// server's, where the watch is connected to several servers (the pulse
// protocol's and PipeWire's): `only` that one, else all but `others`.
struct Listeners {
  std::optional<SocketFile> only;
  std::vector<SocketFile> others;
};

// The link from the kernel's connected sockets and the watch's own. The
// server is the file of the listener that accepted the watch's own
// connection, as the server's end of it shows: a listener bound to the
// same name in another mount namespace, or a client socket bound to it,
// is another file. So no address needs parsing or resolving.
ServerLink linkFrom(const std::optional<std::vector<UnixSocket>>& sockets,
                    const std::set<std::uint64_t>& ownSockets,
                    std::optional<pid_t> serverPid, pid_t watchPid,
                    const Listeners& listeners = {});
// The link now: the socket diagnostics and the watch's own descriptors.
ServerLink currentLink(const Surroundings& here, std::optional<pid_t> serverPid,
                       const Listeners& listeners = {});

// The inodes of the sockets that the process of a /proc folder holds, from
// the links in its fd folder; nothing where they cannot be read (another
// user's process, a non-dumpable one, a /proc mounted with hidepid).
std::optional<std::set<std::uint64_t>> socketsOf(const std::string& folder);

struct Established {
  pid_t pid;
  // How many of the server's connections the process holds; nothing where
  // the kernel vouched through the securePid instead.
  std::optional<std::size_t> connections;
  // The file name of its executable, filtered as libpulse filters names.
  std::string executable;
};

// How many of the server's connections the process holds now; nothing
// where its descriptors cannot be read, or it is gone.
std::optional<std::size_t> connectionsOf(pid_t pid, const Surroundings& here,
                                         const ServerLink& link);

// The server's connections that the process holds now, by the inode of
// its end; nothing where its descriptors cannot be read, or it is gone.
std::optional<std::set<std::uint64_t>> connectionEndsOf(
    pid_t pid, const Surroundings& here, const ServerLink& link);

// The processes other than `except` that hold each of the sockets, as every
// /proc/<pid>/fd that can be read shows them, up to two a socket: one
// reading of every process's descriptors, cut short once every socket has
// two holders.
std::map<std::uint64_t, std::vector<pid_t>> holdersOf(
    const std::set<std::uint64_t>& sockets, const Surroundings& here,
    pid_t except);

// The process's pid in its innermost pid namespace (the last of its
// NSpid), which is its pid where that is the watch's own namespace.
std::optional<pid_t> innermostPidOf(pid_t pid, const Surroundings& here);

// When the process started, in clock ticks since boot (field 22 of its
// stat file): another process that is given the pid later started later.
std::optional<std::uint64_t> startTimeOf(pid_t pid, const Surroundings& here);

// The start time of a process that has not exited; nothing where it is
// gone, or a zombie. One reading of its stat file.
std::optional<std::uint64_t> liveStartTimeOf(pid_t pid,
                                             const Surroundings& here);

// Whether the process has exited: it is gone, or a zombie.
bool hasExited(pid_t pid, const Surroundings& here);

// One reading of the kernel's state, shared by every client looked up at
// one check: the server's connections as `link` shows them, each process's
// descriptors read once, and the processes outside the watch's own pid
// namespace by their pid in their innermost one, read from /proc at the
// first question and not again. Inside the watch's namespace a process's
// innermost pid is its pid, which a claim names directly, so those
// processes are not read.
class Reading {
 public:
  Reading(const Surroundings& here, ServerLink link)
      : here_(here), link_(std::move(link)) {}
  const Surroundings& here() const { return here_; }
  const ServerLink& link() const { return link_; }
  std::optional<std::size_t> connectionsOf(pid_t pid);
  const std::optional<std::set<std::uint64_t>>& endsOf(pid_t pid);
  const std::vector<pid_t>& withInnermostPid(pid_t inner);
  bool scanned() const { return scanned_; }

 private:
  const Surroundings& here_;
  const ServerLink link_;
  std::unordered_map<pid_t, std::optional<std::set<std::uint64_t>>> ends_;
  bool scanned_ = false;
  std::unordered_map<pid_t, std::vector<pid_t>> byInnermost_;
};

struct Lookup {
  std::optional<Established> process;
  // Several processes qualified: which is the client's is open.
  bool ambiguous = false;
};

// The process, as the /proc of `here` numbers it, that is in this order the
// securePid where the server sets it (unless it is the server's own), the
// securePid where the server does not and the claimed pid, or the one
// process whose innermost namespace pid is the claimed pid, and that runs
// the client's binary where the client names one. Any but a securePid that
// the server set must hold a connection to the server, which is what
// vouches for it. Nothing when none qualifies, when several qualify for the
// last, when it would be the watch itself, or when the client is of another
// machine (then /proc is not read at all).
Lookup lookUp(const ClientClaim& claim, Reading& reading);
// The same with a reading of /proc of its own.
std::optional<Established> hostProcess(const ClientClaim& claim,
                                       const Surroundings& here,
                                       const ServerLink& link);

}  // namespace platform::procfs
