#include "platform/linux/devices/capture_devices.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string_view>

#include "platform/linux/identity/host_process.h"
#include "platform/sanitizer_annotations.h"

namespace platform::devices {
namespace {

using Clock = std::chrono::steady_clock;

std::optional<std::string> readFile(const std::string& path) {
  const int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) return std::nullopt;
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t count = ::read(descriptor, buffer, sizeof buffer);
    if (count <= 0) break;
    text.append(buffer, static_cast<std::size_t>(count));
  }
  close(descriptor);
  return text;
}

template <typename Number>
std::optional<Number> number(std::string_view text) {
  Number value{};
  const auto [rest, error] =
      std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || rest != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

// The names of a folder's entries, without "." and "..".
std::vector<std::string> entries(const std::string& folder) {
  std::vector<std::string> names;
  DIR* directory = opendir(folder.c_str());
  if (directory == nullptr) return names;
  while (const dirent* entry = readdir(directory)) {
    if (std::strcmp(entry->d_name, ".") != 0 &&
        std::strcmp(entry->d_name, "..") != 0) {
      names.emplace_back(entry->d_name);
    }
  }
  closedir(directory);
  std::sort(names.begin(), names.end());
  return names;
}

// "card<C>", "pcm<D>c" or "sub<S>": the number after the prefix.
std::optional<int> numbered(std::string_view name, std::string_view prefix,
                            std::string_view suffix = "") {
  if (!name.starts_with(prefix) || !name.ends_with(suffix)) {
    return std::nullopt;
  }
  name.remove_prefix(prefix.size());
  name.remove_suffix(suffix.size());
  return number<int>(name);
}

// The process of a thread, from the Tgid line of its status file.
std::optional<pid_t> processOfThread(const std::string& root, pid_t thread) {
  const auto text =
      readFile(root + "/proc/" + std::to_string(thread) + "/status");
  if (!text) return std::nullopt;
  const std::size_t at = text->find("\nTgid:");
  if (at == std::string::npos) return std::nullopt;
  std::size_t begin = at + 6;
  while (begin < text->size() &&
         ((*text)[begin] == ' ' || (*text)[begin] == '\t')) {
    ++begin;
  }
  const std::size_t end = text->find('\n', begin);
  return number<pid_t>(std::string_view(*text).substr(begin, end - begin));
}

// Field 22 of a task's stat file: when it started, in ticks since boot.
std::optional<std::uint64_t> startTicks(const std::string& root, pid_t task) {
  const auto text = readFile(root + "/proc/" + std::to_string(task) + "/stat");
  if (!text) return std::nullopt;
  // The name in parentheses may hold anything; the fields follow its end.
  const std::size_t close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text->substr(close + 1));
  std::string field;
  // Field 3 (the state) is the first after the name.
  for (int index = 3; index <= 22; ++index) {
    if (!(fields >> field)) return std::nullopt;
  }
  return number<std::uint64_t>(field);
}

std::chrono::nanoseconds bootNow() {
  timespec now;
  clock_gettime(CLOCK_BOOTTIME, &now);
  return std::chrono::seconds(now.tv_sec) +
         std::chrono::nanoseconds(now.tv_nsec);
}

}  // namespace

Surroundings thisMachine() {
  Surroundings here{"", bootNow, sysconf(_SC_CLK_TCK), {}};
  // The sound servers' listeners where the user's session puts them.
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR");
      runtime != nullptr && *runtime == '/') {
    here.serverSockets = {std::string(runtime) + "/pipewire-0",
                          std::string(runtime) + "/pulse/native"};
  }
  here.serverSockets.push_back("/var/run/pulse/native");
  return here;
}

CaptureDevices::CaptureDevices(Surroundings here, dispatch_queue_t queue)
    : here_(std::move(here)), queue_(queue), exits_(queue) {
  if (queue_ != nullptr) watchNotices();
}

CaptureDevices::~CaptureDevices() {
  if (noticeSource_ != nullptr) {
    dispatch_source_cancel(noticeSource_);
    dispatch_release(noticeSource_);
  }
}

// The instance follows the capture nodes' folder; where the machine has no
// sound card yet, /dev, until the folder comes.
void CaptureDevices::watchNotices() {
  notices_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (notices_ < 0) return;
  const std::string dev = here_.root + "/dev";
  watchedSnd_ = inotify_add_watch(
      notices_, (dev + "/snd").c_str(),
      IN_OPEN | IN_CLOSE | IN_CREATE | IN_DELETE | IN_DELETE_SELF);
  if (watchedSnd_ < 0 &&
      inotify_add_watch(notices_, dev.c_str(), IN_CREATE | IN_ONLYDIR) < 0) {
    close(notices_);
    notices_ = -1;
    return;
  }
  noticeSource_ =
      dispatch_source_create(DISPATCH_SOURCE_TYPE_READ,
                             static_cast<std::uintptr_t>(notices_), 0, queue_);
  if (noticeSource_ == nullptr) {
    close(notices_);
    notices_ = -1;
    return;
  }
  dispatch_set_context(noticeSource_, this);
  dispatch_source_set_event_handler_f(noticeSource_, onNotice);
  dispatch_resume(noticeSource_);
}

// The notices are served on the queue of the checks, one at a time with
// them; ThreadSanitizer cannot see that through the uninstrumented
// libdispatch, so the route is handed over between them.
void CaptureDevices::onNotice(void* self) {
  sanitizer::takeOver(self);
  static_cast<CaptureDevices*>(self)->noticed();
  sanitizer::handOver(self);
}

// A node opened or closed: its substreams are read now, while whoever
// opened it surely holds it, and again soon while it is open but has not
// started, so that a capture that starts and ends before the next check is
// listed at it.
void CaptureDevices::noticed() {
  alignas(inotify_event) char buffer[4096];
  bool any = false;
  for (;;) {
    const ssize_t count = ::read(notices_, buffer, sizeof buffer);
    if (count <= 0) break;
    for (ssize_t at = 0; at < count;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      const std::string_view name =
          event->len > 0 ? std::string_view(event->name) : std::string_view();
      if (event->mask & (IN_CREATE | IN_DELETE | IN_DELETE_SELF | IN_IGNORED |
                         IN_Q_OVERFLOW)) {
        rescan_ = true;
      }
      if (event->wd != watchedSnd_ && name == "snd") {
        watchedSnd_ = inotify_add_watch(
            notices_, (here_.root + "/dev/snd").c_str(),
            IN_OPEN | IN_CLOSE | IN_CREATE | IN_DELETE | IN_DELETE_SELF);
      }
      auto node = nodes_.find(std::string(name));
      if (node != nodes_.end() && (event->mask & (IN_OPEN | IN_CLOSE))) {
        node->second.noticed = true;
        node->second.search = true;
        any = true;
      }
    }
  }
  if (!any || !enumerated_) return;
  if (readStarting(true)) {
    readSoonPause_ = std::chrono::milliseconds(20);
    readSoon();
  }
}

// Reads the nodes noticed (or, later, those still starting), and finds the
// holders of those that capture; true where one is open but has not
// started.
bool CaptureDevices::readStarting(bool noticedOnly) {
  std::vector<Node*> found;
  bool waiting = false;
  for (auto& [name, node] : nodes_) {
    if (noticedOnly ? !node.noticed : !node.starting) continue;
    node.starting = false;
    if (read(node)) {
      found.push_back(&node);
      continue;
    }
    for (const Substream& substream : node.substreams) {
      if (substream.status.state != State::kClosed) node.starting = true;
    }
    waiting = waiting || node.starting;
  }
  if (!found.empty()) searchHolders(found);
  return waiting;
}

void CaptureDevices::readSoon() {
  if (readSoonDue_) return;
  readSoonDue_ = true;
  dispatch_after_f(
      dispatch_time(DISPATCH_TIME_NOW,
                    std::chrono::nanoseconds(readSoonPause_).count()),
      queue_, this, onLater);
}

// Reads again the nodes opened since the last check that have not started;
// each pause is twice the last, up to the next check, which reads them
// itself and ends this.
void CaptureDevices::onLater(void* self) {
  sanitizer::takeOver(self);
  auto& devices = *static_cast<CaptureDevices*>(self);
  devices.readSoonDue_ = false;
  if (devices.readStarting(false) &&
      devices.readSoonPause_ < std::chrono::milliseconds(500)) {
    devices.readSoonPause_ *= 2;
    devices.readSoon();
  }
  sanitizer::handOver(self);
}

void CaptureDevices::enumerate() {
  std::map<std::string, Node> nodes;
  const std::string asound = here_.root + "/proc/asound";
  for (const std::string& card : entries(asound)) {
    const auto cardNumber = numbered(card, "card");
    if (!cardNumber) continue;
    for (const std::string& pcm : entries(asound + "/" + card)) {
      const auto device = numbered(pcm, "pcm", "c");
      if (!device) continue;
      const std::string name = "pcmC" + std::to_string(*cardNumber) + "D" +
                               std::to_string(*device) + "c";
      Node node;
      node.name = name;
      for (const std::string& sub : entries(asound + "/" + card + "/" + pcm)) {
        if (!numbered(sub, "sub")) continue;
        Substream substream;
        substream.path =
            asound + "/" + card + "/" + pcm + "/" + sub + "/status";
        substream.status.state = State::kClosed;
        // What was known of a substream is kept across a new enumeration.
        if (auto old = nodes_.find(name); old != nodes_.end()) {
          for (const Substream& known : old->second.substreams) {
            if (known.path == substream.path) substream = known;
          }
          node.holders = old->second.holders;
          node.opener = old->second.opener;
          node.search = old->second.search;
        }
        node.substreams.push_back(std::move(substream));
      }
      node.noticed = true;
      nodes.emplace(name, std::move(node));
    }
  }
  nodes_ = std::move(nodes);
  enumerated_ = true;
  rescan_ = false;
}

bool CaptureDevices::read(Node& node) {
  bool any = false;
  for (Substream& substream : node.substreams) {
    ++statusReads_;
    const auto text = readFile(substream.path);
    const Status was = substream.status;
    substream.status = text ? parseStatus(*text) : Status{State::kClosed, 0};
    const bool open = substream.status.state != State::kClosed;
    if (open &&
        (was.state == State::kClosed || was.owner != substream.status.owner)) {
      substream.seenOpen = here_.bootTime();
    }
    if (captures(substream.status.state)) {
      if (!captures(was.state)) node.search = true;
      substream.capturedSince = true;
      any = true;
    }
  }
  node.noticed = false;
  return any;
}

bool CaptureDevices::capturing(const Node& node) const {
  return std::ranges::any_of(node.substreams, [](const Substream& substream) {
    return substream.capturedSince;
  });
}

std::string CaptureDevices::labelOf(pid_t pid) const {
  const std::string folder = here_.root + "/proc/" + std::to_string(pid);
  char target[4096];
  const ssize_t length =
      readlink((folder + "/exe").c_str(), target, sizeof target - 1);
  if (length > 0) {
    std::string_view path(target, static_cast<std::size_t>(length));
    if (path.ends_with(" (deleted)")) path.remove_suffix(10);
    const std::size_t slash = path.rfind('/');
    std::string name(slash == std::string_view::npos ? path
                                                     : path.substr(slash + 1));
    if (!name.empty()) return procfs::utf8Filter(name);
  }
  // Another user's process: the kernel's name for it, which it may set.
  if (auto comm = readFile(folder + "/comm")) {
    while (!comm->empty() && comm->back() == '\n') comm->pop_back();
    if (!comm->empty()) return procfs::utf8Filter(*comm);
  }
  return kUnknownLabel;
}

// Every process's descriptors, read once for every node that needs it:
// each descriptor that is the device node, told by its device number, or
// a server's listener, told by its socket's inode. A process whose
// descriptors cannot be read (another user's) holds nothing that is seen.
void CaptureDevices::searchHolders(std::vector<Node*> nodes) {
  std::map<dev_t, std::vector<Node*>> wanted;
  for (Node* node : nodes) {
    struct stat file;
    if (stat((here_.root + "/dev/snd/" + node->name).c_str(), &file) == 0 &&
        S_ISCHR(file.st_mode)) {
      wanted[file.st_rdev].push_back(node);
    } else {
      node->holders.clear();
      node->opener = true;
      node->search = false;
    }
  }
  if (wanted.empty()) return;
  std::set<std::uint64_t> listeners;
  if (!here_.serverSockets.empty()) {
    std::vector<procfs::SocketFile> files;
    for (const std::string& path : here_.serverSockets) {
      if (auto file = procfs::socketFileAt(path)) files.push_back(*file);
    }
    if (!files.empty()) {
      if (const auto sockets = procfs::listeningUnixSockets()) {
        for (const procfs::UnixSocket& socket : *sockets) {
          if (socket.file &&
              std::ranges::find(files, *socket.file) != files.end()) {
            listeners.insert(socket.inode);
          }
        }
      }
    }
  }

  const auto deadline = Clock::now() + kSearchBudget;
  const std::string proc = here_.root + "/proc";
  // A search that ran out of time goes on from the process after the last
  // that it read, in the order of their pids.
  std::set<dev_t> devices;
  for (const auto& [device, found] : wanted) devices.insert(device);
  if (!pending_ || pending_->wanted != devices) {
    pending_.emplace();
    pending_->wanted = devices;
  }
  auto& holders = pending_->holders;
  auto& servers = pending_->servers;
  bool complete = true;
  std::vector<pid_t> pids;
  for (const std::string& name : entries(proc)) {
    const auto pid = number<pid_t>(name);
    if (pid && *pid > pending_->after) pids.push_back(*pid);
  }
  std::sort(pids.begin(), pids.end());
  for (const pid_t pid : pids) {
    if (Clock::now() > deadline) {
      complete = false;
      break;
    }
    pending_->after = pid;
    const std::string fds = proc + "/" + std::to_string(pid) + "/fd";
    const int folder = open(fds.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) continue;
    DIR* descriptors = fdopendir(folder);
    if (descriptors == nullptr) {
      close(folder);
      continue;
    }
    while (const dirent* descriptor = readdir(descriptors)) {
      if (descriptor->d_name[0] == '.') continue;
      struct stat file;
      if (fstatat(folder, descriptor->d_name, &file, 0) != 0) continue;
      if (S_ISCHR(file.st_mode)) {
        if (wanted.contains(file.st_rdev) &&
            !holders[file.st_rdev].contains(pid)) {
          holders[file.st_rdev].emplace(pid, labelOf(pid));
        }
      } else if (S_ISSOCK(file.st_mode) && listeners.contains(file.st_ino)) {
        servers.insert(pid);
      }
    }
    closedir(descriptors);
  }
  if (!complete) return;  // the search goes on at the next check

  serverPids_ = servers;
  for (auto& [device, found] : wanted) {
    auto& held = holders[device];
    for (Node* node : found) {
      for (const auto& [pid, label] : node->holders) {
        if (!held.contains(pid)) exits_.unfollow(pid);
      }
      node->holders = held;
      node->opener = held.empty();
      node->search = false;
      for (const auto& [pid, label] : held) {
        if (queue_ != nullptr && !exits_.follow(pid)) node->search = true;
      }
    }
  }
  pending_.reset();
}

// The process of the thread that the kernel recorded as the opener, where
// no holder could be seen: only one whose thread started before the watch
// first saw the substream open, since a number is soon given again.
std::optional<DeviceCapture> CaptureDevices::opener(
    const Substream& substream) {
  const pid_t thread = substream.status.owner;
  if (thread <= 0) return std::nullopt;
  const auto process = processOfThread(here_.root, thread);
  const auto started = startTicks(here_.root, thread);
  if (!process || !started || here_.ticksPerSecond <= 0) return std::nullopt;
  // The tick that it started in must have ended before the sighting.
  const auto startedBy = std::chrono::nanoseconds(static_cast<std::int64_t>(
      (*started + 1) * 1'000'000'000ULL /
      static_cast<std::uint64_t>(here_.ticksPerSecond)));
  if (startedBy > substream.seenOpen) return std::nullopt;
  return DeviceCapture{*process, labelOf(*process)};
}

std::vector<DeviceCapture> CaptureDevices::checking() {
  statusReads_ = 0;
  // Without notices nothing says what changed: every substream is read.
  const bool everything = notices_ < 0;
  if (!enumerated_ || rescan_ || everything) enumerate();
  // A holder that exited may have left the device to a child.
  for (auto& [name, node] : nodes_) {
    for (const auto& [pid, label] : node.holders) {
      if (exits_.exited(pid)) node.search = true;
    }
  }
  std::vector<Node*> toSearch;
  for (auto& [name, node] : nodes_) {
    const bool open =
        std::ranges::any_of(node.substreams, [](const Substream& substream) {
          return substream.status.state != State::kClosed;
        });
    if (node.noticed || open || everything) read(node);
    node.starting = false;
    // One that stopped since is listed under the holders it had then.
    const bool capturesNow =
        std::ranges::any_of(node.substreams, [](const Substream& substream) {
          return captures(substream.status.state);
        });
    if (capturesNow && node.search) toSearch.push_back(&node);
  }
  if (!toSearch.empty()) searchHolders(toSearch);

  std::vector<DeviceCapture> listed;
  const auto add = [&](DeviceCapture capture) {
    if (capture.pid != 0 && serverPids_.contains(capture.pid)) return;
    if (std::ranges::find(listed, capture) == listed.end()) {
      listed.push_back(std::move(capture));
    }
  };
  for (auto& [name, node] : nodes_) {
    if (!capturing(node)) continue;
    // Until a search has found its holders, the opener stands.
    if (!node.opener && !node.holders.empty()) {
      for (const auto& [pid, label] : node.holders) add({pid, label});
    } else {
      for (const Substream& substream : node.substreams) {
        if (!substream.capturedSince) continue;
        add(opener(substream).value_or(DeviceCapture{0, kUnknownLabel}));
      }
    }
    for (Substream& substream : node.substreams) {
      substream.capturedSince = captures(substream.status.state);
    }
    // A node that no longer captures is searched afresh when it starts.
    if (!capturing(node)) {
      for (const auto& [pid, label] : node.holders) exits_.unfollow(pid);
      node.holders.clear();
      node.search = true;
    }
  }
  return listed;
}

}  // namespace platform::devices
