#include "platform/linux/identity/host_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <memory>
#include <vector>

namespace platform::procfs {
namespace {

std::optional<std::string> readFile(const std::string& path) {
  const int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) return std::nullopt;
  std::string text;
  char buffer[4096];
  ssize_t count;
  while ((count = read(descriptor, buffer, sizeof buffer)) > 0) {
    text.append(buffer, static_cast<std::size_t>(count));
  }
  close(descriptor);
  if (count < 0) return std::nullopt;
  return text;
}

std::optional<std::string> readLink(const std::string& path) {
  char target[PATH_MAX];
  const ssize_t length = readlink(path.c_str(), target, sizeof target);
  if (length <= 0) return std::nullopt;
  return std::string(target, static_cast<std::size_t>(length));
}

std::string_view firstLine(std::string_view text) {
  return text.substr(0, text.find('\n'));
}

std::string_view fileName(std::string_view path) {
  return path.substr(path.rfind('/') + 1);
}

// The value of one "Name:\tvalue" line of a status file.
std::string_view statusField(std::string_view status, std::string_view name) {
  for (std::size_t start = 0; start < status.size();) {
    std::size_t end = status.find('\n', start);
    if (end == std::string_view::npos) end = status.size();
    std::string_view line = status.substr(start, end - start);
    if (line.size() > name.size() && line.starts_with(name) &&
        line[name.size()] == ':') {
      line.remove_prefix(name.size() + 1);
      while (!line.empty() && (line.front() == '\t' || line.front() == ' ')) {
        line.remove_prefix(1);
      }
      return line;
    }
    start = end + 1;
  }
  return {};
}

struct Status {
  pid_t threadGroup = 0;
  std::optional<pid_t> innermostPid;  // the last field of NSpid
};

std::optional<Status> readStatus(const std::string& folder) {
  std::optional<std::string> text = readFile(folder + "/status");
  if (!text) return std::nullopt;
  Status status;
  status.threadGroup = parsePid(statusField(*text, "Tgid")).value_or(0);
  std::string_view nspid = statusField(*text, "NSpid");
  if (std::size_t last = nspid.find_last_of("\t "); last != nspid.npos) {
    nspid.remove_prefix(last + 1);
  }
  status.innermostPid = parsePid(nspid);
  return status;
}

// Calls `each` with the inode of every socket that the links in the fd
// folder of the process's /proc folder show, until it returns false; false
// where the folder or its links cannot be read (another user's process, a
// non-dumpable one, a /proc mounted with hidepid). Each link is read relative
// to the open folder, so a process of many descriptors costs one readlinkat
// each and no allocation: no call of the kernel's says which processes hold a
// socket, and the links are its word.
template <typename Each>
bool eachSocket(const std::string& folder, Each&& each) {
  const int descriptors =
      open((folder + "/fd").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (descriptors < 0) return false;
  std::unique_ptr<DIR, int (*)(DIR*)> links(fdopendir(descriptors), closedir);
  if (!links) {
    close(descriptors);
    return false;
  }
  constexpr std::string_view kSocket = "socket:[";
  while (const dirent* entry = readdir(links.get())) {
    if (entry->d_name[0] == '.') continue;
    char target[64];
    const ssize_t length =
        readlinkat(descriptors, entry->d_name, target, sizeof target);
    // The kernel asks for access to the process, not to each descriptor:
    // where one link is refused, every one is.
    if (length < 0 && (errno == EACCES || errno == EPERM)) return false;
    if (length <= static_cast<ssize_t>(kSocket.size()) ||
        length == sizeof target || target[length - 1] != ']' ||
        std::string_view(target, kSocket.size()) != kSocket) {
      continue;
    }
    std::uint64_t inode = 0;
    const char* digits = target + kSocket.size();
    const char* end = target + length - 1;
    if (auto [rest, error] = std::from_chars(digits, end, inode);
        error == std::errc() && rest == end && !each(inode)) {
      break;
    }
  }
  return true;
}

bool isUnicodeValid(std::uint32_t value) {
  return value < 0x110000 && (value & 0xfffff800) != 0xd800 &&
         (value < 0xfdd0 || value > 0xfdef) && (value & 0xfffe) != 0xfffe;
}

// The file name of the process's executable, as libpulse names a binary;
// nothing where it cannot be read, and then its descriptors cannot be
// either: both take the same access to the process.
std::optional<std::string> executableOf(const std::string& folder) {
  std::optional<std::string> exe = readLink(folder + "/exe");
  if (!exe) return std::nullopt;
  std::string_view path = *exe;
  // An executable replaced on disk since it started.
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) path.remove_suffix(kDeleted.size());
  return utf8Filter(fileName(path));
}

// A process, not another thread's id, that runs the binary where the client
// names one, and that holds at least one of the server's connections.
std::optional<Established> connectedProcess(
    pid_t pid, const std::optional<std::string_view>& binary,
    Reading& reading) {
  const Surroundings& here = reading.here();
  const ServerLink& link = reading.link();
  if (pid == link.watchPid || !link.clientEnds) return std::nullopt;
  const std::string folder = here.procRoot + "/" + std::to_string(pid);
  std::optional<std::string> executable = executableOf(folder);
  if (!executable || (binary && *executable != *binary)) return std::nullopt;
  std::optional<std::size_t> connections = reading.connectionsOf(pid);
  if (!connections || *connections == 0) return std::nullopt;
  return Established{pid, connections, std::move(*executable)};
}

// The one connected process whose pid in its own innermost namespace is
// `inner` and that runs the binary.
Lookup uniqueNamespacedProcess(pid_t inner,
                               const std::optional<std::string_view>& binary,
                               Reading& reading) {
  Lookup found;
  for (pid_t pid : reading.withInnermostPid(inner)) {
    std::optional<Established> process = connectedProcess(pid, binary, reading);
    if (!process) continue;
    if (found.process) return {std::nullopt, true};
    found.process = std::move(process);
  }
  return found;
}

// Whether the process is one, not another thread's id.
bool isProcess(pid_t pid, const Surroundings& here) {
  std::optional<Status> status =
      readStatus(here.procRoot + "/" + std::to_string(pid));
  return status && status->threadGroup == pid;
}

}  // namespace

Surroundings thisMachine() {
  Surroundings here;
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof name - 1) == 0) here.hostName = name;
  for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    if (std::optional<std::string> text = readFile(path)) {
      here.machineId = firstLine(*text);
      if (!here.machineId.empty()) break;
    }
  }
  if (here.machineId.empty()) here.machineId = here.hostName;
  return here;
}

std::optional<pid_t> parsePid(std::string_view text) {
  if (text.empty() || text.front() < '0' || text.front() > '9') {
    return std::nullopt;
  }
  std::int32_t value = 0;
  const char* end = text.data() + text.size();
  auto [rest, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc() || rest != end || value <= 0) return std::nullopt;
  return value;
}

std::string utf8Filter(std::string_view text) {
  std::string filtered(text);
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t size = 1;
    std::uint32_t value = 0, least = 0;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if ((lead & 0xe0) == 0xc0) {
      size = 2, least = 0x80, value = lead & 0x1f;
    } else if ((lead & 0xf0) == 0xe0) {
      size = 3, least = 0x800, value = lead & 0x0f;
    } else if ((lead & 0xf8) == 0xf0) {
      size = 4, least = 0x10000, value = lead & 0x07;
    }
    bool valid = size > 1 && i + size <= text.size();
    for (std::size_t k = 1; valid && k < size; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      valid = (next & 0xc0) == 0x80;
      value = value << 6 | (next & 0x3f);
    }
    if (valid && value >= least && isUnicodeValid(value)) {
      i += size;
    } else {
      // The bytes after a bad lead byte are looked at afresh.
      filtered[i++] = '_';
    }
  }
  return filtered;
}

bool ofAnotherMachine(const ClientClaim& claim, const Surroundings& here) {
  if (claim.machineId && !claim.machineId->empty()) {
    return *claim.machineId != here.machineId;
  }
  if (claim.hostName && !claim.hostName->empty()) {
    return *claim.hostName != here.hostName;
  }
  return false;
}

ServerLink linkFrom(const std::optional<std::vector<UnixSocket>>& sockets,
                    const std::set<std::uint64_t>& ownSockets,
                    std::optional<pid_t> serverPid, pid_t watchPid,
                    const Listeners& chosen) {
  ServerLink link{std::nullopt, serverPid, watchPid};
  if (!sockets) return link;
  // The server's ends of the watch's own connections carry the files of
  // the listeners that accepted them.
  std::vector<SocketFile> listeners;
  for (const UnixSocket& socket : *sockets) {
    if (!socket.file || !ownSockets.contains(socket.peer)) continue;
    const bool wanted = chosen.only
                            ? *socket.file == *chosen.only
                            : std::ranges::find(chosen.others, *socket.file) ==
                                  chosen.others.end();
    if (wanted) listeners.push_back(*socket.file);
  }
  link.clientEnds.emplace();
  for (const UnixSocket& socket : *sockets) {
    if (socket.peer != 0 && socket.file &&
        std::ranges::find(listeners, *socket.file) != listeners.end()) {
      link.clientEnds->insert(socket.peer);
    }
  }
  return link;
}

ServerLink currentLink(const Surroundings& here, std::optional<pid_t> serverPid,
                       const Listeners& listeners) {
  const pid_t watch = getpid();
  std::optional<std::set<std::uint64_t>> own =
      socketsOf(here.procRoot + "/self");
  if (!own) return {std::nullopt, serverPid, watch};
  return linkFrom(connectedUnixSockets(), *own, serverPid, watch, listeners);
}

std::optional<std::set<std::uint64_t>> socketsOf(const std::string& folder) {
  std::set<std::uint64_t> sockets;
  if (!eachSocket(folder, [&sockets](std::uint64_t inode) {
        sockets.insert(inode);
        return true;
      })) {
    return std::nullopt;
  }
  return sockets;
}

std::optional<std::set<std::uint64_t>> connectionEndsOf(
    pid_t pid, const Surroundings& here, const ServerLink& link) {
  if (!link.clientEnds) return std::nullopt;
  std::optional<std::set<std::uint64_t>> sockets =
      socketsOf(here.procRoot + "/" + std::to_string(pid));
  if (!sockets) return std::nullopt;
  std::erase_if(*sockets, [&link](std::uint64_t inode) {
    return !link.clientEnds->contains(inode);
  });
  return sockets;
}

std::optional<std::size_t> connectionsOf(pid_t pid, const Surroundings& here,
                                         const ServerLink& link) {
  std::optional<std::set<std::uint64_t>> ends =
      connectionEndsOf(pid, here, link);
  if (!ends) return std::nullopt;
  return ends->size();
}

std::map<std::uint64_t, std::vector<pid_t>> holdersOf(
    const std::set<std::uint64_t>& sockets, const Surroundings& here,
    pid_t except) {
  std::map<std::uint64_t, std::vector<pid_t>> holders;
  // Two holders settle a socket; the search ends once every one is.
  std::size_t open = sockets.size();
  std::unique_ptr<DIR, int (*)(DIR*)> folder(opendir(here.procRoot.c_str()),
                                             closedir);
  while (folder && open > 0) {
    const dirent* entry = readdir(folder.get());
    if (entry == nullptr) break;
    std::optional<pid_t> pid = parsePid(entry->d_name);
    if (!pid || *pid == except) continue;
    eachSocket(here.procRoot + "/" + entry->d_name, [&](std::uint64_t inode) {
      if (!sockets.contains(inode)) return true;
      std::vector<pid_t>& of = holders[inode];
      // A process that holds it twice is one holder.
      if (of.size() >= 2 || (!of.empty() && of.back() == *pid)) return true;
      of.push_back(*pid);
      if (of.size() == 2) --open;
      return open > 0;
    });
  }
  return holders;
}

std::optional<pid_t> innermostPidOf(pid_t pid, const Surroundings& here) {
  std::optional<Status> status =
      readStatus(here.procRoot + "/" + std::to_string(pid));
  if (!status) return std::nullopt;
  return status->innermostPid;
}

namespace {

struct Stat {
  char state;
  std::optional<std::uint64_t> startTime;
};

std::optional<Stat> readStat(pid_t pid, const Surroundings& here) {
  std::optional<std::string> text =
      readFile(here.procRoot + "/" + std::to_string(pid) + "/stat");
  if (!text) return std::nullopt;
  // The command name, in parentheses, may hold spaces and parentheses.
  std::size_t at = text->rfind(')');
  if (at == std::string::npos || at + 2 >= text->size()) return std::nullopt;
  Stat stat{(*text)[at + 2], std::nullopt};
  // Field 22; the state, right after the name, is field 3.
  for (int field = 2; field < 22; ++field) {
    at = text->find(' ', at + 1);
    if (at == std::string::npos) return stat;
  }
  std::uint64_t ticks = 0;
  const char* begin = text->data() + at + 1;
  const char* end = text->data() + text->size();
  auto [rest, error] = std::from_chars(begin, end, ticks);
  if (error == std::errc() && rest != begin) stat.startTime = ticks;
  return stat;
}

bool exitedState(char state) { return state == 'Z' || state == 'X'; }

}  // namespace

bool hasExited(pid_t pid, const Surroundings& here) {
  std::optional<Stat> stat = readStat(pid, here);
  return !stat || exitedState(stat->state);
}

std::optional<std::uint64_t> startTimeOf(pid_t pid, const Surroundings& here) {
  std::optional<Stat> stat = readStat(pid, here);
  if (!stat) return std::nullopt;
  return stat->startTime;
}

std::optional<std::uint64_t> liveStartTimeOf(pid_t pid,
                                             const Surroundings& here) {
  std::optional<Stat> stat = readStat(pid, here);
  if (!stat || exitedState(stat->state)) return std::nullopt;
  return stat->startTime;
}

const std::optional<std::set<std::uint64_t>>& Reading::endsOf(pid_t pid) {
  auto [known, isNew] = ends_.try_emplace(pid);
  if (isNew) known->second = connectionEndsOf(pid, here_, link_);
  return known->second;
}

std::optional<std::size_t> Reading::connectionsOf(pid_t pid) {
  const std::optional<std::set<std::uint64_t>>& ends = endsOf(pid);
  if (!ends) return std::nullopt;
  return ends->size();
}

const std::vector<pid_t>& Reading::withInnermostPid(pid_t inner) {
  if (!scanned_) {
    scanned_ = true;
    const std::optional<std::string> own =
        readLink(here_.procRoot + "/self/ns/pid");
    std::unique_ptr<DIR, int (*)(DIR*)> folder(opendir(here_.procRoot.c_str()),
                                               closedir);
    while (folder) {
      const dirent* entry = readdir(folder.get());
      if (entry == nullptr) break;
      std::optional<pid_t> pid = parsePid(entry->d_name);
      if (!pid) continue;
      const std::string path = here_.procRoot + "/" + entry->d_name;
      if (own && readLink(path + "/ns/pid") == own) continue;
      std::optional<Status> status = readStatus(path);
      if (!status || status->threadGroup != *pid || !status->innermostPid) {
        continue;
      }
      byInnermost_[*status->innermostPid].push_back(*pid);
    }
  }
  static const std::vector<pid_t> kNone;
  auto found = byInnermost_.find(inner);
  return found == byInnermost_.end() ? kNone : found->second;
}

Lookup lookUp(const ClientClaim& claim, Reading& reading) {
  const Surroundings& here = reading.here();
  const ServerLink& link = reading.link();
  if (ofAnotherMachine(claim, here)) return {};
  std::optional<std::string_view> binary = claim.binary;
  if (binary && binary->empty()) binary.reset();
  std::optional<pid_t> secure =
      claim.securePid ? parsePid(*claim.securePid) : std::nullopt;
  // PipeWire read the securePid from the client's own socket, unless the
  // client came through the pulse protocol, whose server it then names.
  if (secure && link.serverPid && *secure != *link.serverPid &&
      *secure != link.watchPid && isProcess(*secure, here)) {
    std::optional<std::string> executable =
        executableOf(here.procRoot + "/" + std::to_string(*secure));
    if (executable && (!binary || *executable == *binary)) {
      return {Established{*secure, std::nullopt, std::move(*executable)}};
    }
  }
  // Elsewhere any client may set it: a claim like any other.
  if (secure && !link.serverPid && isProcess(*secure, here)) {
    if (auto process = connectedProcess(*secure, binary, reading)) {
      return {std::move(process)};
    }
  }
  std::optional<pid_t> claimed =
      claim.processId ? parsePid(*claim.processId) : std::nullopt;
  if (!claimed) return {};
  if (isProcess(*claimed, here)) {
    if (auto process = connectedProcess(*claimed, binary, reading)) {
      return {std::move(process)};
    }
  }
  return uniqueNamespacedProcess(*claimed, binary, reading);
}

std::optional<Established> hostProcess(const ClientClaim& claim,
                                       const Surroundings& here,
                                       const ServerLink& link) {
  Reading reading(here, link);
  return lookUp(claim, reading).process;
}

}  // namespace platform::procfs
