#include "tests/support/child_process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <stdexcept>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Both ends close on exec, so that a child holds only the ends it is given.
// pipe2 would do this in one call, but macOS lacks it; the tests start their
// children from one thread, so nothing can fork between the two steps.
void makePipe(int ends[2]) {
  if (pipe(ends) != 0) throw std::runtime_error("pipe failed");
  for (int i = 0; i < 2; ++i) fcntl(ends[i], F_SETFD, FD_CLOEXEC);
}

// Closes every descriptor from `first` up, in a child between fork and exec.
// macOS has no close_range; there the numbers up to the descriptor limit
// are closed one by one (a limit past any that a runner sets is cut short).
void closeDescriptorsFrom(int first) {
#if defined(__linux__)
  close_range(static_cast<unsigned>(first), ~0U, 0);
#else
  long limit = sysconf(_SC_OPEN_MAX);
  if (limit < 0 || limit > 65536) limit = 65536;
  for (int descriptor = first; descriptor < limit; ++descriptor) {
    close(descriptor);
  }
#endif
}

}  // namespace

Child::Child(const std::string& path, const ChildOptions& options) {
  // Writes to a child that has gone must fail, not end the test.
  signal(SIGPIPE, SIG_IGN);
  int in[2], out[2], err[2];
  makePipe(in);
  makePipe(out);
  makePipe(err);

  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text = *entry;
    // A name that the options set replaces the parent's.
    const std::string name(text.substr(0, text.find('=')));
    if (!options.environment.contains(name) &&
        std::find(options.unsetEnvironment.begin(),
                  options.unsetEnvironment.end(),
                  name) == options.unsetEnvironment.end()) {
      environment.emplace_back(text);
    }
  }
  for (const auto& [name, value] : options.environment) {
    environment.push_back(name + "=" + value);
  }
  std::vector<char*> argv{const_cast<char*>(path.c_str())};
  for (const std::string& argument : options.arguments) {
    argv.push_back(const_cast<char*>(argument.c_str()));
  }
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    signal(SIGPIPE, options.ignorePipeSignal ? SIG_IGN : SIG_DFL);
    dup2(in[0], STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    if (options.closeInput) close(STDIN_FILENO);
    if (!options.inputPath.empty()) {
      const int file = open(options.inputPath.c_str(), O_RDONLY);
      if (file < 0) _exit(126);
      dup2(file, STDIN_FILENO);
      close(file);
    }
    if (options.closeError) close(STDERR_FILENO);
    // Only the three standard descriptors reach the program, whatever the
    // test's own runner left open without close-on-exec: a descriptor limit
    // then means the same under every runner.
    closeDescriptorsFrom(3);
    if (options.nonBlockingInput) {
      fcntl(STDIN_FILENO, F_SETFL, fcntl(STDIN_FILENO, F_GETFL) | O_NONBLOCK);
    }
    if (options.userId) {
      if (setgroups(0, nullptr) != 0 || setgid(*options.userId) != 0 ||
          setuid(*options.userId) != 0) {
        _exit(125);
      }
    }
    for (const auto& [resource, value] : options.limits) {
      const rlimit limit{value, value};
      if (setrlimit(static_cast<decltype(RLIMIT_NPROC)>(resource), &limit) !=
          0) {
        _exit(125);
      }
    }
    execve(path.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  input_ = in[1];
  output_ = out[0];
  error_ = err[0];
}

Child::~Child() {
  if (!result_) wait(std::chrono::milliseconds(0));
  closeInput();
  if (output_ >= 0) close(output_);
  if (error_ >= 0) close(error_);
}

void Child::write(const std::string& bytes) {
  if (input_ >= 0) (void)!::write(input_, bytes.data(), bytes.size());
}

void Child::closeOutput() {
  if (output_ >= 0) close(output_);
  output_ = -1;
}

void Child::closeInput() {
  if (input_ >= 0) close(input_);
  input_ = -1;
}

// Reads what is available on standard output and error within the limit.
// Returns false once both have ended.
bool Child::pump(std::chrono::milliseconds limit) {
  pollfd fds[2] = {{output_, POLLIN, 0}, {error_, POLLIN, 0}};
  const int ready = poll(fds, 2, static_cast<int>(limit.count()));
  if (ready <= 0) return output_ >= 0 || error_ >= 0;
  char buffer[4096];
  int* descriptors[2] = {&output_, &error_};
  std::string* buffers[2] = {&outputBuffer_, &errorBuffer_};
  for (int i = 0; i < 2; ++i) {
    if (fds[i].fd < 0 || fds[i].revents == 0) continue;
    ssize_t count = read(fds[i].fd, buffer, sizeof buffer);
    if (count > 0) {
      buffers[i]->append(buffer, static_cast<std::size_t>(count));
      if (i == 0) outputSeen_.append(buffer, static_cast<std::size_t>(count));
    } else if (count == 0 || errno != EINTR) {
      close(*descriptors[i]);
      *descriptors[i] = -1;
    }
  }
  return output_ >= 0 || error_ >= 0;
}

std::optional<std::string> Child::readLine(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    const std::size_t end = outputBuffer_.find('\n');
    if (end != std::string::npos) {
      std::string line = outputBuffer_.substr(0, end + 1);
      outputBuffer_.erase(0, end + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - Clock::now());
    if (left.count() <= 0 || output_ < 0) return std::nullopt;
    pump(left);
  }
}

ChildResult Child::wait(std::chrono::milliseconds limit) {
  if (result_) return *result_;
  const auto deadline = Clock::now() + limit;
  ChildResult result;
  int status = 0;
  for (;;) {
    const pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - Clock::now());
    if (left.count() <= 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      result.exited = false;
      result.status = -1;
      while (pump(std::chrono::milliseconds(0))) {
      }
      result.output = outputSeen_;
      result.error = errorBuffer_;
      result_ = result;
      return result;
    }
    if (!pump(std::min(left, std::chrono::milliseconds(20)))) {
      // Both streams ended; the child is on its way out.
      usleep(1000);
    }
  }
  // The child has ended; its pipes hold what is left (a grandchild could keep
  // them open, so this does not wait for their end).
  while (pump(std::chrono::milliseconds(0)) && (output_ >= 0 || error_ >= 0)) {
    pollfd fds[2] = {{output_, POLLIN, 0}, {error_, POLLIN, 0}};
    if (poll(fds, 2, 0) <= 0) break;
  }
  result.exited = WIFEXITED(status);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status);
  result.output = outputSeen_;
  result.error = errorBuffer_;
  result_ = result;
  return result;
}

ChildResult runChild(const std::string& path, const ChildOptions& options,
                     const std::string& input,
                     std::chrono::milliseconds limit) {
  Child child(path, options);
  child.write(input);
  child.closeInput();
  return child.wait(limit);
}

std::string statusField(pid_t pid, const std::string& name) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  const std::string prefix = name + ":";
  for (std::string line; std::getline(status, line);) {
    if (!line.starts_with(prefix)) continue;
    const std::size_t value = line.find_first_not_of(" \t", prefix.size());
    return value == std::string::npos ? "" : line.substr(value);
  }
  return "";
}
