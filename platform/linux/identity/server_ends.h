// Which sockets are the client ends of connections that a listener
// accepted, asked of the kernel socket by socket: a question by inode costs
// the kernel a walk of the namespace's sockets but sends back one, where a
// dump of the table sends back every socket (bench/lookups measures both).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>

#include "platform/linux/identity/socket_diagnostics.h"

namespace platform::procfs {

class ServerEnds {
 public:
  // Past this many questions in one reading, a dump of the table costs
  // less than the questions left to ask. Beside 100k sockets a dump costs
  // about 30 of them with cold caches on an idle machine, and about 8 on a
  // loaded one, where the walk waits on memory and the dump much less
  // (bench/lookups); beside 10k, 80.
  static constexpr std::size_t kQuestionsADump = 16;

  // A new reading, which dumps the table at most once, and only where
  // `mayDump`; otherwise it asks whatever it needs. What no reading has
  // needed for a minute or two is forgotten: those sockets have mostly
  // closed.
  void reading(bool mayDump);

  // For each of `sockets` that is connected to a socket that a listener
  // accepted, the file of that listener; nothing where the kernel does not
  // answer.
  std::optional<std::map<std::uint64_t, SocketFile>> listenersOf(
      const std::set<std::uint64_t>& sockets);

  // What the kernel said of these sockets is asked again.
  void again(const std::set<std::uint64_t>& sockets);

  // Whether this reading has dumped the table.
  bool dumped() const { return dump_.has_value(); }

 private:
  std::optional<std::map<std::uint64_t, SocketFile>> asked(
      const std::set<std::uint64_t>& sockets);

  // What holds for as long as the socket is open: the listener that
  // accepted its peer, or none (not an AF_UNIX socket, connected to a
  // socket that no listener accepted, or its peer gone). The kernel gives
  // the number to another socket only once its counter has wrapped.
  struct Known {
    std::optional<SocketFile> listener;
    std::uint64_t used;  // the last reading that needed it
  };
  std::unordered_map<std::uint64_t, Known> known_;
  std::uint64_t readings_ = 0;
  // The last forgetting, and the first reading after it: what no reading
  // has needed since is forgotten at the next.
  std::chrono::steady_clock::time_point pruned_ =
      std::chrono::steady_clock::now();
  std::uint64_t prunedAt_ = 0;
  // This reading's dump: the listener of each socket's peer.
  std::optional<std::unordered_map<std::uint64_t, SocketFile>> dump_;
  std::size_t questions_ = 0;
  bool mayDump_ = false;
};

}  // namespace platform::procfs
