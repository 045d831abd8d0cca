// A program run as the first process of a pid namespace of its own, with
// that namespace's /proc, as sandboxed and containerised apps run: it knows
// itself as pid 1.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "tests/support/child_process.h"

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
