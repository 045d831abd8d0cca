#include "platform/linux/host_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <memory>
#include <vector>

namespace platform::procfs {
namespace {

// The kernel cuts a process's comm to this many bytes.
constexpr std::size_t kCommLength = 15;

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

bool isUnicodeValid(std::uint32_t value) {
  return value < 0x110000 && (value & 0xfffff800) != 0xd800 &&
         (value < 0xfdd0 || value > 0xfdef) && (value & 0xfffe) != 0xfffe;
}

// The comm of a binary whose name is longer than the kernel keeps: its
// first bytes, where a character cut in two is no longer valid UTF-8, so
// the filter made the cut bytes '_'.
bool commNames(std::string_view comm, std::string_view binary) {
  if (binary.size() <= kCommLength) return comm == binary;
  const std::string_view kept = binary.substr(0, kCommLength);
  if (comm == kept) return true;
  // Where the last character of the kept bytes starts, if it is cut.
  std::size_t cut = kCommLength;
  for (std::size_t back = 1; back <= 3; ++back) {
    const auto byte = static_cast<unsigned char>(kept[kCommLength - back]);
    if ((byte & 0xc0) != 0xc0) continue;
    const std::size_t size = (byte & 0xe0) == 0xc0   ? 2
                             : (byte & 0xf0) == 0xe0 ? 3
                                                     : 4;
    if (size > back) cut = kCommLength - back;
    break;
  }
  return comm.size() == kCommLength && cut < kCommLength &&
         comm.substr(0, cut) == kept.substr(0, cut) &&
         comm.find_first_not_of('_', cut) == comm.npos;
}

// The file that a command's first word names, its links resolved: through
// the process's working folder for a relative path, through the search
// path for a bare name.
std::optional<std::string> resolvedCommand(const std::string& folder,
                                           std::string_view word,
                                           const Surroundings& here) {
  std::vector<std::string> candidates;
  if (word.starts_with('/')) {
    candidates.emplace_back(word);
  } else if (word.find('/') != word.npos) {
    candidates.push_back(folder + "/cwd/" + std::string(word));
  } else {
    std::string_view path = here.searchPath;
    while (!path.empty()) {
      const std::size_t end = std::min(path.find(':'), path.size());
      if (end > 0) {
        candidates.push_back(std::string(path.substr(0, end)) + "/" +
                             std::string(word));
      }
      path.remove_prefix(std::min(end + 1, path.size()));
    }
  }
  for (const std::string& candidate : candidates) {
    char resolved[PATH_MAX];
    if (realpath(candidate.c_str(), resolved) != nullptr) return resolved;
  }
  return std::nullopt;
}

// Whether the process runs the binary, named as libpulse names it. The file
// name of its executable decides; where that cannot be read (another user's
// process, a setgid or file-capability binary), its comm, which the kernel
// cuts short and which is the name of a link it was started through, or the
// first word of its command line, a link resolved where it can be.
bool runsBinary(const std::string& folder, std::string_view binary,
                const Surroundings& here) {
  if (std::optional<std::string> exe = readLink(folder + "/exe")) {
    std::string_view path = *exe;
    // An executable replaced on disk since it started.
    constexpr std::string_view kDeleted = " (deleted)";
    if (path.ends_with(kDeleted)) path.remove_suffix(kDeleted.size());
    return utf8Filter(fileName(path)) == binary;
  }
  if (std::optional<std::string> comm = readFile(folder + "/comm")) {
    if (commNames(utf8Filter(firstLine(*comm)), binary)) return true;
  }
  std::optional<std::string> commandLine = readFile(folder + "/cmdline");
  if (!commandLine || commandLine->empty()) return false;
  const std::string_view word = commandLine->c_str();
  if (utf8Filter(fileName(word)) == binary) return true;
  std::optional<std::string> target = resolvedCommand(folder, word, here);
  return target && utf8Filter(fileName(*target)) == binary;
}

// A process, not another thread's id, that runs the binary.
bool isProcessOf(pid_t pid, std::string_view binary, const Surroundings& here) {
  const std::string folder = here.procRoot + "/" + std::to_string(pid);
  std::optional<Status> status = readStatus(folder);
  return status && status->threadGroup == pid &&
         runsBinary(folder, binary, here);
}

// The one process whose pid in its own innermost namespace is `inner` and
// that runs the binary.
std::optional<pid_t> uniqueNamespacedProcess(pid_t inner,
                                             std::string_view binary,
                                             const Surroundings& here) {
  std::unique_ptr<DIR, int (*)(DIR*)> folder(opendir(here.procRoot.c_str()),
                                             closedir);
  if (!folder) return std::nullopt;
  std::optional<pid_t> found;
  while (const dirent* entry = readdir(folder.get())) {
    std::optional<pid_t> pid = parsePid(entry->d_name);
    if (!pid) continue;
    const std::string path = here.procRoot + "/" + entry->d_name;
    std::optional<Status> status = readStatus(path);
    if (!status || status->threadGroup != *pid ||
        status->innermostPid != inner) {
      continue;
    }
    if (!runsBinary(path, binary, here)) continue;
    if (found) return std::nullopt;  // which of them is the client's is open
    found = pid;
  }
  return found;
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
  const char* path = getenv("PATH");
  here.searchPath = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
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

std::optional<pid_t> hostProcess(const ClientClaim& claim,
                                 const Surroundings& here) {
  if (!claim.binary || claim.binary->empty()) return std::nullopt;
  if (ofAnotherMachine(claim, here)) return std::nullopt;
  const std::string_view binary = *claim.binary;
  for (const auto& text : {claim.securePid, claim.processId}) {
    if (!text) continue;
    std::optional<pid_t> pid = parsePid(*text);
    if (pid && isProcessOf(*pid, binary, here)) return pid;
  }
  std::optional<pid_t> claimed =
      claim.processId ? parsePid(*claim.processId) : std::nullopt;
  if (!claimed) return std::nullopt;
  return uniqueNamespacedProcess(*claimed, binary, here);
}

}  // namespace platform::procfs
