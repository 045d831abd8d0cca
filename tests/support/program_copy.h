// The shipped program copied into a fresh folder that every user may enter
// and read, for a child that runs as another user: the build may sit under
// a home that only its owner can enter. Removed with the folder at the end.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

class ProgramCopy {
 public:
  explicit ProgramCopy(const std::string& program) {
    char pathTemplate[] = "/tmp/velk-audio-copy-XXXXXX";
    folder_ = mkdtemp(pathTemplate);
    std::filesystem::permissions(folder_, std::filesystem::perms(0755));
    path_ = folder_ + "/velk-audio";
    std::filesystem::copy_file(program, path_);
  }
  ~ProgramCopy() { std::filesystem::remove_all(folder_); }
  ProgramCopy(const ProgramCopy&) = delete;
  ProgramCopy& operator=(const ProgramCopy&) = delete;

  const std::string& path() const { return path_; }
  const std::string& folder() const { return folder_; }

 private:
  std::string folder_;
  std::string path_;
};

// A user id that nothing else on the machine runs as, one per test process,
// so that RLIMIT_NPROC counts the child alone.
inline uid_t unusedUserId() {
  return 200000 + static_cast<uid_t>(getpid()) % 400000;
}
