#include "platform/linux/host_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <memory>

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

// Whether the process runs the binary: the file name of its executable, or
// where that cannot be read (another user's process), its comm, which the
// kernel cuts short.
bool runsBinary(const std::string& folder, std::string_view binary) {
  char target[4096];
  const ssize_t length =
      readlink((folder + "/exe").c_str(), target, sizeof target);
  if (length > 0) {
    std::string_view path(target, static_cast<std::size_t>(length));
    // An executable replaced on disk since it started.
    constexpr std::string_view kDeleted = " (deleted)";
    if (path.ends_with(kDeleted)) path.remove_suffix(kDeleted.size());
    return path.substr(path.rfind('/') + 1) == binary;
  }
  std::optional<std::string> comm = readFile(folder + "/comm");
  if (!comm) return false;
  std::string_view name = *comm;
  if (name.ends_with('\n')) name.remove_suffix(1);
  return name == binary.substr(0, kCommLength);
}

// A process, not another thread's id, that runs the binary.
bool isProcessOf(const std::string& root, pid_t pid, std::string_view binary) {
  const std::string folder = root + "/" + std::to_string(pid);
  std::optional<Status> status = readStatus(folder);
  return status && status->threadGroup == pid && runsBinary(folder, binary);
}

// The one process whose pid in its own innermost namespace is `inner` and
// that runs the binary.
std::optional<pid_t> uniqueNamespacedProcess(const std::string& root,
                                             pid_t inner,
                                             std::string_view binary) {
  std::unique_ptr<DIR, int (*)(DIR*)> folder(opendir(root.c_str()), closedir);
  if (!folder) return std::nullopt;
  std::optional<pid_t> found;
  while (const dirent* entry = readdir(folder.get())) {
    std::optional<pid_t> pid = parsePid(entry->d_name);
    if (!pid) continue;
    const std::string path = root + "/" + entry->d_name;
    std::optional<Status> status = readStatus(path);
    if (!status || status->threadGroup != *pid ||
        status->innermostPid != inner) {
      continue;
    }
    if (!runsBinary(path, binary)) continue;
    if (found) return std::nullopt;  // which of them is the client's is open
    found = pid;
  }
  return found;
}

}  // namespace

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

std::optional<pid_t> hostProcess(const ClientClaim& claim,
                                 const std::string& root) {
  if (!claim.binary || claim.binary->empty()) return std::nullopt;
  const std::string_view binary = *claim.binary;
  for (const auto& text : {claim.securePid, claim.processId}) {
    if (!text) continue;
    std::optional<pid_t> pid = parsePid(*text);
    if (pid && isProcessOf(root, *pid, binary)) return pid;
  }
  std::optional<pid_t> claimed =
      claim.processId ? parsePid(*claim.processId) : std::nullopt;
  if (!claimed) return std::nullopt;
  return uniqueNamespacedProcess(root, *claimed, binary);
}

}  // namespace platform::procfs
