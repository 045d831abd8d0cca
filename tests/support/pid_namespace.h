// A program run as the first process of a pid namespace of its own, with
// that namespace's /proc, as sandboxed and containerised apps run: it knows
// itself as pid 1.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "tests/support/child_process.h"

// A copy of an executable under a name that no other test's process has:
// tests that run side by side each make namespaced processes that know
// themselves as pid 1, and only the binary tells them apart.
class BinaryCopy {
 public:
  BinaryCopy(const std::string& source, const std::string& stem);
  ~BinaryCopy();
  BinaryCopy(const BinaryCopy&) = delete;
  BinaryCopy& operator=(const BinaryCopy&) = delete;

  const std::string& path() const { return path_; }
  // The file name, which the server reports as the client's binary.
  const std::string& name() const { return name_; }

 private:
  std::string folder_;
  std::string name_;
  std::string path_;
};

// Whether this machine lets the tests make pid namespaces (root, or user
// namespaces allowed).
bool pidNamespacesWork();

class NamespacedProcess {
 public:
  // Runs `path` through unshare(1); the program goes when the launcher does.
  NamespacedProcess(const std::string& path, const ChildOptions& options);

  // The launcher, whose standard streams the program shares.
  Child& launcher() { return *launcher_; }
  // The program's pid in this process's namespace.
  pid_t hostPid() const { return hostPid_; }

 private:
  std::unique_ptr<Child> launcher_;
  pid_t hostPid_ = -1;
};
