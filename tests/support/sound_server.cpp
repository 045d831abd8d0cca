#include "tests/support/sound_server.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace {

bool answers(const std::string& socketPath) {
  const int descriptor = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  socketPath.copy(address.sun_path, sizeof(address.sun_path) - 1);
  const bool connected =
      connect(descriptor, reinterpret_cast<sockaddr*>(&address),
              sizeof(address)) == 0;
  close(descriptor);
  return connected;
}

}  // namespace

SoundServer::SoundServer() {
  char pathTemplate[] = "/tmp/velk-audio-pulse-XXXXXX";
  if (mkdtemp(pathTemplate) == nullptr) {
    throw std::runtime_error("cannot make a folder for the sound server");
  }
  folder_ = pathTemplate;
  std::ofstream(folder_ + "/server.pa")
      << "load-module module-native-protocol-unix socket=" << folder_
      << "/native auth-anonymous=1\n"
      << "load-module module-null-sink sink_name=" << kSink << "\n"
      << "load-module module-null-source source_name=" << kSource << "\n"
      << "set-default-sink " << kSink << "\n"
      << "set-default-source " << kSource << "\n";
  start();
}

SoundServer::~SoundServer() {
  stop();
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

void SoundServer::start() {
  if (pid_ > 0) return;
  const std::string socketPath = folder_ + "/native";
  std::filesystem::remove(socketPath);
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // The daemon goes with the test, however the test ends.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(1);
    const int null = open("/dev/null", O_RDWR);
    dup2(null, STDIN_FILENO);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    setenv("HOME", folder_.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", folder_.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (folder_ + "/config").c_str(), 1);
    setenv("PULSE_RUNTIME_PATH", (folder_ + "/runtime").c_str(), 1);
    unsetenv("PULSE_SERVER");
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    const std::string script = folder_ + "/server.pa";
    execlp("pulseaudio", "pulseaudio", "-n", "-F", script.c_str(),
           "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
           "--disable-shm=yes", "--log-target=stderr", "--realtime=no",
           "--high-priority=no", static_cast<char*>(nullptr));
    _exit(127);
  }
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!answers(socketPath)) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("the sound server did not start");
    }
    if (std::chrono::steady_clock::now() > deadline) {
      stop();
      throw std::runtime_error("the sound server did not answer");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void SoundServer::stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

std::map<std::string, std::string> SoundServer::clientEnvironment() const {
  return {{"PULSE_SERVER", "unix:" + folder_ + "/native"},
          {"HOME", folder_},
          {"XDG_RUNTIME_DIR", folder_},
          {"XDG_CONFIG_HOME", folder_ + "/config"},
          {"PULSE_RUNTIME_PATH", folder_ + "/runtime"}};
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
    command += name + "='" + value + "' ";
  }
  command += "pactl " + arguments + " 2>&1";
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
