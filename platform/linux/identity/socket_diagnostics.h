// The kernel's own word on who is connected to whom: the connected AF_UNIX
// sockets of this network namespace, as NETLINK_SOCK_DIAG lists them to any
// user (what `ss -x` shows). A client cannot make this say anything about
// itself that is not so.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform::procfs {

// The file that a socket is bound to, as the kernel names it: its device
// in the kernel's own encoding (major << 20 | minor, not stat's) and its
// inode. Two sockets that show one file were bound to, or accepted on,
// one listener; a name can be bound again elsewhere, the file cannot.
struct SocketFile {
  std::uint64_t device;
  std::uint64_t inode;
  bool operator==(const SocketFile&) const = default;
};

struct UnixSocket {
  std::uint64_t inode;
  // The inode of the socket at the other end; 0 where that end has been
  // closed, which the kernel shows until this end is closed too.
  std::uint64_t peer;
  // A socket that a server accepted carries the file of the listener that
  // accepted it; a client's end carries none, or the file that it was
  // bound to itself.
  std::optional<SocketFile> file;
  // The name that it is bound to, or that its listener was, as the kernel
  // gives it. It is never compared: anyone can bind the server's name in a
  // mount namespace of their own.
  std::string name = "";
};

// Every connected AF_UNIX socket, or nothing where the kernel offers no
// socket diagnostics for them (or refuses to list them).
std::optional<std::vector<UnixSocket>> connectedUnixSockets();

// The AF_UNIX sockets of these inodes, connected or not, each asked of the
// kernel by its inode: the kernel still walks the namespace's sockets once a
// question, but sends back only that one, where a dump sends every socket.
// One that is not there (closed, or not an AF_UNIX socket) is left out.
// Nothing where the kernel does not answer.
std::optional<std::vector<UnixSocket>> unixSocketsByInode(
    const std::vector<std::uint64_t>& inodes);

// Every listening AF_UNIX socket, with the file that it is bound to; nothing
// where the kernel does not list them.
std::optional<std::vector<UnixSocket>> listeningUnixSockets();

// The file of a socket bound at `path` as the diagnostics name it, from
// stat(2); nothing where there is none.
std::optional<SocketFile> socketFileAt(const std::string& path);

}  // namespace platform::procfs
