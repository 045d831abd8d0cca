// A socket file at a path where a sound server's would be, for the tests of
// what the program does when no server answers there.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

// A Unix stream socket bound at `path`: listening, it takes connections
// into its backlog, and nobody answers them unless the caller does; not
// listening, it refuses them, as the socket file that a killed server
// leaves. The descriptor, or -1 when it cannot be had.
inline int boundSocket(const std::string& path, bool listens) {
  const int descriptor = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (descriptor < 0) return -1;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  if (bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) !=
          0 ||
      (listens && listen(descriptor, 64) != 0)) {
    close(descriptor);
    return -1;
  }
  return descriptor;
}
