// A FIFO where a file is expected: opening it for reading blocks until
// someone opens it for writing, as a file on a stalled network file system
// blocks.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

class BlockingFile {
 public:
  explicit BlockingFile(std::string path) : path_(std::move(path)) {
    unlink(path_.c_str());
    if (mkfifo(path_.c_str(), 0600) != 0) {
      ADD_FAILURE() << "cannot make a FIFO at " << path_;
    }
  }
  ~BlockingFile() {
    release();
    unlink(path_.c_str());
  }
  // Lets the blocked opener go on with an empty file and puts a regular
  // empty file in its place. False when nobody waited to open it.
  bool release() {
    if (released_) return false;
    released_ = true;
    // Fails (ENXIO) when nobody waits to read it.
    const int writer = open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    unlink(path_.c_str());
    std::ofstream{path_};
    if (writer < 0) return false;
    close(writer);
    return true;
  }

  // Whether a thread of the process waits in an open of a FIFO (this one,
  // where the process opens no other).
  static bool waitedForBy(pid_t pid) {
    std::error_code error;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
      std::ifstream file(task.path() / "wchan");
      std::string wchan;
      if (file >> wchan && wchan == "wait_for_partner") return true;
    }
    return false;
  }

 private:
  std::string path_;
  bool released_ = false;
};
