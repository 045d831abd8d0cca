#include "platform/linux/pulse/server_address.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>

namespace platform::pulse {
namespace {

// libpulse's own system-wide socket (its build's PA_SYSTEM_RUNTIME_PATH).
constexpr std::string_view kSystemSocket = "/var/run/pulse/native";

std::string_view withoutUnixPrefix(std::string_view address) {
  constexpr std::string_view kPrefix = "unix:";
  if (address.starts_with(kPrefix)) address.remove_prefix(kPrefix.size());
  return address;
}

// Nobody listens: no socket file, or one that a dead server left.
bool nobodyAt(int probe, const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof(address.sun_path)) return false;
  path.copy(address.sun_path, path.size());
  if (::connect(probe, reinterpret_cast<const sockaddr*>(&address),
                sizeof(address)) == 0) {
    return false;
  }
  return errno == ENOENT || errno == ECONNREFUSED;
}

}  // namespace

std::vector<std::string> localServerSockets(const char* pulseServer,
                                            const char* pulseRuntimePath,
                                            const char* xdgRuntimeDir) {
  std::vector<std::string> sockets;
  if (pulseServer != nullptr && *pulseServer != '\0') {
    // A list separated by white space, as libpulse splits it.
    std::string_view rest = pulseServer;
    constexpr std::string_view kSpace = " \t\n\r";
    while (!rest.empty()) {
      const std::size_t start = rest.find_first_not_of(kSpace);
      if (start == std::string_view::npos) break;
      rest.remove_prefix(start);
      const std::string_view entry = rest.substr(0, rest.find_first_of(kSpace));
      rest.remove_prefix(entry.size());
      const std::string_view path = withoutUnixPrefix(entry);
      if (!path.starts_with('/')) return {};  // a host, or tcp:, or {id}
      sockets.emplace_back(path);
    }
    return sockets;
  }
  std::string runtime;
  if (pulseRuntimePath != nullptr && *pulseRuntimePath != '\0') {
    runtime = pulseRuntimePath;
  } else if (xdgRuntimeDir != nullptr && *xdgRuntimeDir != '\0') {
    runtime = std::string(xdgRuntimeDir) + "/pulse";
  } else {
    return {};  // libpulse's folder under the home, named by the machine
  }
  sockets.push_back(runtime + "/native");
  sockets.emplace_back(kSystemSocket);
  return sockets;
}

ServerAddress::Environment ServerAddress::environment() {
  Environment now;
  const char* names[] = {"PULSE_SERVER", "PULSE_RUNTIME_PATH",
                         "XDG_RUNTIME_DIR"};
  for (std::size_t i = 0; i < now.size(); ++i) {
    const char* value = std::getenv(names[i]);
    now[i] =
        value != nullptr ? std::optional<std::string>(value) : std::nullopt;
  }
  return now;
}

void ServerAddress::attemptFailed(const Library& pa, pa_context* context) {
  const char* server =
      context != nullptr ? pa.pa_context_get_server(context) : nullptr;
  const std::string_view lastTried = server != nullptr ? server : "";
  environment_ = environment();
  auto value = [this](std::size_t i) {
    return environment_[i] ? environment_[i]->c_str() : nullptr;
  };
  sockets_ = localServerSockets(value(0), value(1), value(2));
  if (sockets_.empty() || sockets_.back() != withoutUnixPrefix(lastTried)) {
    sockets_.clear();
  }
}

bool ServerAddress::mayAnswer() const {
  // A changed environment (only tests change it) names other places.
  if (sockets_.empty() || environment() != environment_) return true;
  // One socket for every knock: a refused connect leaves it unconnected.
  // Not blocking: a server too busy to accept counts as one that may answer.
  const int probe =
      ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (probe < 0) return true;
  bool nobody = true;
  for (const std::string& path : sockets_) {
    if (!nobodyAt(probe, path)) {
      nobody = false;
      break;
    }
  }
  ::close(probe);
  return !nobody;
}

}  // namespace platform::pulse
