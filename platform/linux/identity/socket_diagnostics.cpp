#include "platform/linux/identity/socket_diagnostics.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform::procfs {
namespace {

class Descriptor {
 public:
  explicit Descriptor(int value) : value_(value) {}
  ~Descriptor() {
    if (value_ >= 0) close(value_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return value_; }

 private:
  const int value_;
};

bool requestDump(int descriptor, std::uint32_t states) {
  struct {
    nlmsghdr header;
    unix_diag_req request;
  } message = {};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  message.request.sdiag_family = AF_UNIX;
  message.request.udiag_states = states;
  message.request.udiag_show =
      UDIAG_SHOW_NAME | UDIAG_SHOW_VFS | UDIAG_SHOW_PEER;
  sockaddr_nl kernel = {};
  kernel.nl_family = AF_NETLINK;
  return sendto(descriptor, &message, sizeof message, 0,
                reinterpret_cast<const sockaddr*>(&kernel),
                sizeof kernel) == static_cast<ssize_t>(sizeof message);
}

UnixSocket parse(const nlmsghdr* header) {
  const auto* message = static_cast<const unix_diag_msg*>(NLMSG_DATA(header));
  UnixSocket socket{message->udiag_ino, 0, std::nullopt, {}};
  auto length =
      static_cast<int>(header->nlmsg_len - NLMSG_LENGTH(sizeof *message));
  for (auto* attribute = reinterpret_cast<const rtattr*>(message + 1);
       RTA_OK(attribute, length); attribute = RTA_NEXT(attribute, length)) {
    const auto* data = static_cast<const char*>(RTA_DATA(attribute));
    const std::size_t size = RTA_PAYLOAD(attribute);
    if (attribute->rta_type == UNIX_DIAG_NAME) {
      socket.name.assign(data, size);
    } else if (attribute->rta_type == UNIX_DIAG_VFS &&
               size >= sizeof(unix_diag_vfs)) {
      unix_diag_vfs file;
      std::memcpy(&file, data, sizeof file);
      socket.file = SocketFile{file.udiag_vfs_dev, file.udiag_vfs_ino};
    } else if (attribute->rta_type == UNIX_DIAG_PEER &&
               size >= sizeof(std::uint32_t)) {
      std::uint32_t peer;
      std::memcpy(&peer, data, sizeof peer);
      socket.peer = peer;
    }
  }
  return socket;
}

}  // namespace

static std::optional<std::vector<UnixSocket>> unixSockets(
    std::uint32_t states) {
  const Descriptor netlink(
      socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (netlink.get() < 0 || !requestDump(netlink.get(), states)) {
    return std::nullopt;
  }
  std::vector<UnixSocket> sockets;
  // Aligned for the headers that the kernel packs into it.
  alignas(nlmsghdr) char buffer[32768];
  for (;;) {
    const ssize_t count = recv(netlink.get(), buffer, sizeof buffer, 0);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return std::nullopt;
    auto length = static_cast<unsigned>(count);
    for (auto* header = reinterpret_cast<const nlmsghdr*>(buffer);
         NLMSG_OK(header, length); header = NLMSG_NEXT(header, length)) {
      if (header->nlmsg_type == NLMSG_DONE) return sockets;
      // An error, the unix family's diagnostics missing among them.
      if (header->nlmsg_type == NLMSG_ERROR) return std::nullopt;
      if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
          header->nlmsg_len < NLMSG_LENGTH(sizeof(unix_diag_msg))) {
        continue;
      }
      sockets.push_back(parse(header));
    }
  }
}

std::optional<std::vector<UnixSocket>> connectedUnixSockets() {
  // Only connected sockets have a peer; a listening one is not a client's.
  return unixSockets(1u << TCP_ESTABLISHED);
}

std::optional<std::vector<UnixSocket>> listeningUnixSockets() {
  return unixSockets(1u << TCP_LISTEN);
}

std::optional<SocketFile> socketFileAt(const std::string& path) {
  struct stat file;
  if (stat(path.c_str(), &file) != 0 || !S_ISSOCK(file.st_mode)) {
    return std::nullopt;
  }
  // The kernel's own encoding of the device, as unix_diag_vfs carries it.
  const std::uint64_t device =
      (static_cast<std::uint64_t>(major(file.st_dev)) << 20) |
      minor(file.st_dev);
  return SocketFile{device, file.st_ino};
}

}  // namespace platform::procfs
