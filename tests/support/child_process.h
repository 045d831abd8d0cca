// Runs an executable as a child process with pipes on its standard streams,
// for the black-box tests.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

struct ChildOptions {
  std::vector<std::string> arguments;              // after the program's path
  std::map<std::string, std::string> environment;  // added to the parent's
  std::vector<std::string> unsetEnvironment;       // taken from the parent's
  // Standard streams that the child gets closed instead of a pipe.
  bool closeInput = false;
  bool closeError = false;
  // A file to open as standard input instead of a pipe.
  std::string inputPath;
  // Whether the child starts with SIGPIPE ignored, as some parents leave it.
  bool ignorePipeSignal = false;
  // Standard input (the pipe) in non-blocking mode, as some parents leave it.
  bool nonBlockingInput = false;
  // A user id (taken as the group id too) that the child runs as, with no
  // supplementary groups: a root parent drops its privileges this way, since
  // RLIMIT_NPROC does not bind root. Needs a root parent.
  std::optional<uid_t> userId;
  // Resource limits (soft and hard) the child sets, after taking userId,
  // before it runs the program.
  std::vector<std::pair<int, rlim_t>> limits;
};

struct ChildResult {
  bool exited = false;  // false: killed by a signal or still running
  int status = -1;      // exit status, or the signal number
  std::string output;
  std::string error;
};

class Child {
 public:
  Child(const std::string& path, const ChildOptions& options);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  void write(const std::string& bytes);
  void closeInput();
  // Stops reading the child's standard output: its reader is gone.
  void closeOutput();
  // The next line of standard output, line feed included, or nothing when
  // none came within the time limit or the output ended.
  std::optional<std::string> readLine(std::chrono::milliseconds limit);
  // Whether its standard output has ended (or is no longer read).
  bool outputEnded() const { return output_ < 0; }
  // Waits for the end of the child, reading what it writes meanwhile. A
  // child still running after the limit is killed; the result then says it
  // did not exit.
  ChildResult wait(std::chrono::milliseconds limit);

 private:
  bool pump(std::chrono::milliseconds limit);

  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  int error_ = -1;
  std::string outputBuffer_;
  std::string outputSeen_;
  std::string errorBuffer_;
  std::optional<ChildResult> result_;
};

// Runs a child to its end with the given bytes on its standard input.
ChildResult runChild(
    const std::string& path, const ChildOptions& options,
    const std::string& input = "",
    std::chrono::milliseconds limit = std::chrono::seconds(20));

// A field of a running process's /proc/<pid>/status ("Threads", "SigIgn"):
// its value, without the name and the white space after it. Empty where the
// process or the field is not there (or no /proc, as on macOS).
std::string statusField(pid_t pid, const std::string& name);
