#include "tests/support/sound_server.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace {

constexpr const char* kRecipe = VELK_SOUND_SERVER_SCRIPT;

std::string quoted(const std::string& text) { return "'" + text + "'"; }

// What a shell command prints on standard output.
std::string outputOf(const std::string& command) {
  std::string output;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    std::array<char, 4096> buffer;
    while (std::size_t count = fread(buffer.data(), 1, buffer.size(), pipe)) {
      output.append(buffer.data(), count);
    }
    pclose(pipe);
  }
  return output;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> parts;
  std::istringstream stream(text);
  for (std::string part; std::getline(stream, part);) {
    if (!part.empty()) parts.push_back(part);
  }
  return parts;
}

}  // namespace

std::string serverName(ServerKind kind) {
  switch (kind) {
    case ServerKind::kPipeWire:
      return "pipewire";
    case ServerKind::kPipeWireNative:
      return "pipewire-native";
    default:
      return "pulseaudio";
  }
}

std::string serverParamName(const ::testing::TestParamInfo<ServerKind>& info) {
  std::string name = serverName(info.param);
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
}

namespace {

std::vector<std::string> daemonsOf(ServerKind kind) {
  if (kind == ServerKind::kPipeWire) {
    return {"pipewire",    "wireplumber", "pipewire-pulse",
            "dbus-daemon", "pw-metadata", "pactl"};
  }
  if (kind == ServerKind::kPipeWireNative) {
    return {"pipewire", "wireplumber", "dbus-daemon", "pw-metadata"};
  }
  return {"pulseaudio", "pactl"};
}

}  // namespace

bool SoundServer::installed(ServerKind kind) { return missing(kind).empty(); }

std::string SoundServer::missing(ServerKind kind) {
  std::string absent;
  for (const std::string& daemon : daemonsOf(kind)) {
    if (system(("command -v " + daemon + " >/dev/null 2>&1").c_str()) != 0) {
      absent += (absent.empty() ? "" : ", ") + daemon;
    }
  }
  return absent.empty() ? absent
                        : serverName(kind) + " is not installed: no " + absent +
                              " on PATH";
}

SoundServer::SoundServer(ServerKind kind) : kind_(kind) {
  char pathTemplate[] = "/tmp/velk-audio-server-XXXXXX";
  if (mkdtemp(pathTemplate) == nullptr) {
    throw std::runtime_error("cannot make a folder for the sound server");
  }
  folder_ = pathTemplate;
  for (const std::string& line : lines(outputOf(recipe("env")))) {
    const auto equals = line.find('=');
    environment_[line.substr(0, equals)] = line.substr(equals + 1);
  }
  daemons_ =
      lines(outputOf(std::string(kRecipe) + " daemons " + serverName(kind_)));
  start();
}

SoundServer::~SoundServer() {
  stop();
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

std::string SoundServer::recipe(const std::string& step) const {
  return std::string(kRecipe) + " " + step + " " + serverName(kind_) + " " +
         quoted(folder_);
}

void SoundServer::start() {
  if (!pids_.empty()) return;
  if (system(recipe("prepare").c_str()) != 0) {
    throw std::runtime_error("cannot prepare the sound server");
  }
  const pid_t parent = getpid();
  for (const std::string& daemon : daemons_) {
    const std::string log = folder_ + "/" + daemon + ".log";
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
      // The daemon goes with the test, however the test ends.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(1);
      const int null = open("/dev/null", O_RDONLY);
      const int logged = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      dup2(null, STDIN_FILENO);
      dup2(logged, STDOUT_FILENO);
      dup2(logged, STDERR_FILENO);
      const std::string kind = serverName(kind_);
      execl(kRecipe, kRecipe, "exec", kind.c_str(), folder_.c_str(),
            daemon.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    pids_.push_back(pid);
    if (system((recipe("await") + " " + daemon + " 2>/dev/null").c_str()) !=
        0) {
      std::ifstream file(log);
      std::stringstream text;
      text << file.rdbuf();
      stop();
      throw std::runtime_error(daemon + " did not come up: " + text.str());
    }
  }
}

void SoundServer::stop() {
  for (auto pid = pids_.rbegin(); pid != pids_.rend(); ++pid) {
    kill(*pid, SIGKILL);
    waitpid(*pid, nullptr, 0);
  }
  pids_.clear();
}

pid_t SoundServer::pid() const {
  if (pids_.empty()) return -1;
  // PipeWire itself, where nothing serves the pulse protocol.
  if (kind_ == ServerKind::kPipeWireNative) {
    for (std::size_t i = 0; i < daemons_.size(); ++i) {
      if (daemons_[i] == "pipewire") return pids_[i];
    }
  }
  // The pulse protocol is served by the last daemon of the other recipes.
  return pids_.back();
}

void SoundServer::pause() {
  if (pid() > 0) kill(pid(), SIGSTOP);
}

void SoundServer::resume() {
  if (pid() > 0) kill(pid(), SIGCONT);
}

std::map<std::string, std::string> SoundServer::clientEnvironment() const {
  return environment_;
}

std::map<std::string, std::string> SoundServer::absentEnvironment() const {
  auto environment = clientEnvironment();
  environment["PULSE_SERVER"] = "unix:" + folder_ + "/nobody-here";
  return environment;
}

void SoundServer::useInThisProcess() const {
  for (const auto& [name, value] : clientEnvironment()) {
    setenv(name.c_str(), value.c_str(), 1);
  }
}

std::string SoundServer::pactl(const std::string& arguments) const {
  std::string command;
  for (const auto& [name, value] : clientEnvironment()) {
    command += name + "=" + quoted(value) + " ";
  }
  return outputOf(command + "pactl " + arguments + " 2>&1");
}

std::string SoundServer::settledList(const std::string& list) const {
  using Clock = std::chrono::steady_clock;
  std::string shown;
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  do {
    shown = pactl("list short " + list);
    if (shown.find("velk-audio") == std::string::npos &&
        (list != "source-outputs" || shown.empty())) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (Clock::now() < deadline);
  return shown;
}
