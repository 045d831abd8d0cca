#include "platform/linux/identity/server_ends.h"

#include <chrono>
#include <vector>

namespace platform::procfs {

namespace {

// By time, not by readings: a client that changes without end makes
// readings without end, and would have the same sockets asked again.
constexpr std::chrono::seconds kKept{60};

}  // namespace

void ServerEnds::reading(bool mayDump) {
  ++readings_;
  if (const auto now = std::chrono::steady_clock::now();
      now - pruned_ >= kKept) {
    std::erase_if(known_, [this](const auto& known) {
      return known.second.used < prunedAt_;
    });
    pruned_ = now;
    prunedAt_ = readings_;
  }
  dump_.reset();
  questions_ = 0;
  mayDump_ = mayDump;
}

void ServerEnds::again(const std::set<std::uint64_t>& sockets) {
  for (std::uint64_t socket : sockets) known_.erase(socket);
}

std::optional<std::map<std::uint64_t, SocketFile>> ServerEnds::listenersOf(
    const std::set<std::uint64_t>& sockets) {
  std::map<std::uint64_t, SocketFile> found;
  std::set<std::uint64_t> unknown;
  for (std::uint64_t socket : sockets) {
    if (auto known = known_.find(socket); known != known_.end()) {
      known->second.used = readings_;
      if (known->second.listener) {
        found.emplace(socket, *known->second.listener);
      }
    } else if (dump_) {
      // Not in this reading's dump: connected to no listener's socket now.
      if (auto end = dump_->find(socket); end != dump_->end()) {
        found.emplace(socket, end->second);
        known_.emplace(socket, Known{end->second, readings_});
      }
    } else {
      unknown.insert(socket);
    }
  }
  if (unknown.empty()) return found;
  // Two questions a socket: its own, then its peer's.
  if (mayDump_ && questions_ + 2 * unknown.size() > kQuestionsADump) {
    std::optional<std::vector<UnixSocket>> table = connectedUnixSockets();
    if (!table) return std::nullopt;
    mayDump_ = false;
    dump_.emplace();
    for (const UnixSocket& socket : *table) {
      if (socket.file && socket.peer != 0)
        dump_->emplace(socket.peer, *socket.file);
    }
    std::optional<std::map<std::uint64_t, SocketFile>> rest =
        listenersOf(unknown);
    if (!rest) return std::nullopt;
    found.merge(*rest);
    return found;
  }
  std::optional<std::map<std::uint64_t, SocketFile>> rest = asked(unknown);
  if (!rest) return std::nullopt;
  found.merge(*rest);
  return found;
}

std::optional<std::map<std::uint64_t, SocketFile>> ServerEnds::asked(
    const std::set<std::uint64_t>& sockets) {
  questions_ += sockets.size();
  std::optional<std::vector<UnixSocket>> own =
      unixSocketsByInode({sockets.begin(), sockets.end()});
  if (!own) return std::nullopt;
  std::map<std::uint64_t, std::uint64_t> peers;
  std::set<std::uint64_t> missing = sockets;
  for (const UnixSocket& socket : *own) {
    missing.erase(socket.inode);
    // One not connected yet may connect later: nothing is kept of it.
    if (socket.peer != 0) peers.emplace(socket.inode, socket.peer);
  }
  for (std::uint64_t socket : missing) {
    known_.emplace(socket, Known{std::nullopt, readings_});
  }
  std::vector<std::uint64_t> far;
  for (const auto& [socket, peer] : peers) far.push_back(peer);
  questions_ += far.size();
  std::optional<std::vector<UnixSocket>> others = unixSocketsByInode(far);
  if (!others) return std::nullopt;
  std::unordered_map<std::uint64_t, const UnixSocket*> byInode;
  for (const UnixSocket& other : *others) byInode.emplace(other.inode, &other);
  std::map<std::uint64_t, SocketFile> found;
  for (const auto& [socket, peer] : peers) {
    auto other = byInode.find(peer);
    if (other == byInode.end()) {
      // Its peer has closed: the connection is over.
      known_.emplace(socket, Known{std::nullopt, readings_});
    } else if (other->second->peer == socket) {
      known_.emplace(socket, Known{other->second->file, readings_});
      if (other->second->file) found.emplace(socket, *other->second->file);
    }
  }
  return found;
}

}  // namespace platform::procfs
