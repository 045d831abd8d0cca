// Which process owns a sound-server client, found in /proc. A client's own
// word for its process id cannot be taken as it is: a client in a pid
// namespace (a sandboxed or containerised app) gives its pid inside that
// namespace, which here names another process or none, and any client can
// claim any number.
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
};

// A process id as a property's text gives it: a positive decimal integer
// that fits 32 bits, else nothing.
std::optional<pid_t> parsePid(std::string_view text);

// The pid, as the /proc at `root` numbers it, of the process that runs the
// client's binary and is, in this order: the securePid, the claimed pid, or
// the one process whose innermost namespace pid is the claimed pid. Nothing
// when none qualifies, when several processes qualify for the last, or when
// the client names no binary.
std::optional<pid_t> hostProcess(const ClientClaim& claim,
                                 const std::string& root = "/proc");

}  // namespace platform::procfs
