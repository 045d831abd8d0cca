#include "tests/support/pid_namespace.h"

#include <dirent.h>
#include <stdlib.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace {

constexpr const char* kUnshare = "/usr/bin/unshare";

// The first child of `parent` that /proc lists, or -1.
pid_t childOf(pid_t parent) {
  const std::string expected = "PPid:\t" + std::to_string(parent);
  DIR* folder = opendir("/proc");
  if (folder == nullptr) return -1;
  pid_t found = -1;
  while (const dirent* entry = readdir(folder)) {
    const pid_t pid = atoi(entry->d_name);
    if (pid <= 0) continue;
    std::ifstream status(std::string("/proc/") + entry->d_name + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line == expected) found = pid;
      if (line.starts_with("PPid:")) break;
    }
    if (found > 0) break;
  }
  closedir(folder);
  return found;
}

}  // namespace

bool pidNamespacesWork() {
  return system((std::string(kUnshare) +
                 " --pid --fork --mount-proc true >/dev/null 2>&1")
                    .c_str()) == 0;
}

NamespacedProcess::NamespacedProcess(const std::string& path,
                                     const ChildOptions& options) {
  ChildOptions launch = options;
  launch.arguments = {"--pid", "--fork", "--kill-child", "--mount-proc", path};
  launch.arguments.insert(launch.arguments.end(), options.arguments.begin(),
                          options.arguments.end());
  launcher_ = std::make_unique<Child>(kUnshare, launch);
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while ((hostPid_ = childOf(launcher_->pid())) < 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("unshare started no program");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}
