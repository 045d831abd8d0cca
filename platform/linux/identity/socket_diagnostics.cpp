#include "platform/linux/identity/socket_diagnostics.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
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

constexpr std::uint32_t kShown =
    UDIAG_SHOW_NAME | UDIAG_SHOW_VFS | UDIAG_SHOW_PEER;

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
  message.request.udiag_show = kShown;
  sockaddr_nl kernel = {};
  kernel.nl_family = AF_NETLINK;
  return sendto(descriptor, &message, sizeof message, 0,
                reinterpret_cast<const sockaddr*>(&kernel),
                sizeof kernel) == static_cast<ssize_t>(sizeof message);
}

// Few enough that their answers fit the socket's receive buffer at once: the
// kernel answers every question of one send before the first is read.
constexpr std::size_t kQuestionsASend = 32;

struct Question {
  nlmsghdr header;
  unix_diag_req request;
};

bool ask(int descriptor, const std::uint64_t* inodes, std::size_t count) {
  Question questions[kQuestionsASend] = {};
  for (std::size_t i = 0; i < count; ++i) {
    Question& question = questions[i];
    question.header.nlmsg_len = sizeof question;
    question.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    question.header.nlmsg_flags = NLM_F_REQUEST;
    question.header.nlmsg_seq = static_cast<std::uint32_t>(i + 1);
    question.request.sdiag_family = AF_UNIX;
    question.request.udiag_ino = static_cast<std::uint32_t>(inodes[i]);
    question.request.udiag_show = kShown;
    // No cookie: the socket of that inode, whichever it is.
    question.request.udiag_cookie[0] = INET_DIAG_NOCOOKIE;
    question.request.udiag_cookie[1] = INET_DIAG_NOCOOKIE;
  }
  sockaddr_nl kernel = {};
  kernel.nl_family = AF_NETLINK;
  const auto size = static_cast<ssize_t>(count * sizeof(Question));
  return sendto(descriptor, questions, static_cast<std::size_t>(size), 0,
                reinterpret_cast<const sockaddr*>(&kernel),
                sizeof kernel) == size;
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

std::optional<std::vector<UnixSocket>> unixSocketsByInode(
    const std::vector<std::uint64_t>& inodes) {
  std::vector<std::uint64_t> asked;
  // The kernel numbers sockets in 32 bits; another number is no socket.
  for (std::uint64_t inode : inodes) {
    if (inode != 0 && inode <= UINT32_MAX) asked.push_back(inode);
  }
  std::vector<UnixSocket> sockets;
  if (asked.empty()) return sockets;
  const Descriptor netlink(
      socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (netlink.get() < 0) return std::nullopt;
  alignas(nlmsghdr) char buffer[8192];
  for (std::size_t first = 0; first < asked.size(); first += kQuestionsASend) {
    const std::size_t count = std::min(kQuestionsASend, asked.size() - first);
    if (!ask(netlink.get(), asked.data() + first, count)) return std::nullopt;
    // Each question gets one answer: its socket, or an error.
    for (std::size_t answered = 0; answered < count;) {
      const ssize_t got = recv(netlink.get(), buffer, sizeof buffer, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return std::nullopt;
      auto length = static_cast<unsigned>(got);
      for (auto* header = reinterpret_cast<const nlmsghdr*>(buffer);
           NLMSG_OK(header, length); header = NLMSG_NEXT(header, length)) {
        if (header->nlmsg_seq == 0 || header->nlmsg_seq > count) continue;
        ++answered;
        if (header->nlmsg_type == NLMSG_ERROR) {
          const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
          // Not there; anything else is the kernel refusing to say.
          if (header->nlmsg_len >= NLMSG_LENGTH(sizeof *error) &&
              error->error == -ENOENT) {
            continue;
          }
          return std::nullopt;
        }
        if (header->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
            header->nlmsg_len >= NLMSG_LENGTH(sizeof(unix_diag_msg))) {
          sockets.push_back(parse(header));
        }
      }
    }
  }
  return sockets;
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
