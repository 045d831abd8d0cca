// A program copied into a fresh folder that every user may enter and read,
// under a name of the test's choosing: for a child that runs as another user
// (the build may sit under a home that only its owner can enter), and for
// clients that only their binary's name tells apart. Removed with the folder
// at the end.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/sanitizer_annotations.h"
#include "tests/support/child_process.h"

class ProgramCopy {
 public:
  explicit ProgramCopy(const std::string& program,
                       const std::string& name = "velk-audio")
      : name_(name) {
    char pathTemplate[] = "/tmp/velk-audio-copy-XXXXXX";
    folder_ = mkdtemp(pathTemplate);
    std::filesystem::permissions(folder_, std::filesystem::perms(0755));
    path_ = folder_ + "/" + name_;
    std::filesystem::copy_file(program, path_);
  }
  ~ProgramCopy() { std::filesystem::remove_all(folder_); }
  ProgramCopy(const ProgramCopy&) = delete;
  ProgramCopy& operator=(const ProgramCopy&) = delete;

  const std::string& path() const { return path_; }
  const std::string& folder() const { return folder_; }
  // The file name, which a sound server reports as the client's binary.
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  std::string folder_;
  std::string path_;
};

// LeakSanitizer needs a thread of its own for its check at exit, and cannot
// trace a process whose user changed: a child short of threads, or running
// as another user, goes without it.
inline void withoutLeakCheck([[maybe_unused]] ChildOptions& options) {
#if defined(VELK_ADDRESS_SANITIZER)
  const char* asan = std::getenv("ASAN_OPTIONS");
  options.environment["ASAN_OPTIONS"] =
      std::string(asan != nullptr ? asan : "") + ":detect_leaks=0";
#endif
}

// A user id that nothing else on the machine runs as, one per test process,
// so that RLIMIT_NPROC counts the child alone.
inline uid_t unusedUserId() {
  return 200000 + static_cast<uid_t>(getpid()) % 400000;
}
