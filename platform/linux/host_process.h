// Which process owns a sound-server client, found in /proc. A client's own
// word for its process id cannot be taken as it is: a client in a pid
// namespace (a sandboxed or containerised app) gives its pid inside that
// namespace, which here names another process or none, a client of another
// machine gives a pid of that machine, and any client can claim any number.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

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
  // Where a program named without a folder is looked for: the PATH.
  std::string searchPath;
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

// The pid, as the /proc of `here` numbers it, of the process that runs the
// client's binary and is, in this order: the securePid, the claimed pid, or
// the one process whose innermost namespace pid is the claimed pid. Nothing
// when none qualifies, when several processes qualify for the last, when
// the client names no binary, or when it is of another machine (then /proc
// is not read at all).
std::optional<pid_t> hostProcess(const ClientClaim& claim,
                                 const Surroundings& here);

}  // namespace platform::procfs
