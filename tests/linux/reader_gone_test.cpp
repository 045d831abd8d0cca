// The shipped program when the reader of its standard output or standard
// error has gone before it writes: it changes no signal disposition, so,
// like any filter, it ends by SIGPIPE at that write.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace {

struct Case {
  const char* name;
  std::vector<std::string> arguments;
  int gone;  // the descriptor whose reader has gone
};

class ReaderGone : public ::testing::TestWithParam<Case> {};

TEST_P(ReaderGone, EndsTheProgramThroughSigpipe) {
  int gone[2], input[2];
  ASSERT_EQ(pipe2(gone, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(input, O_CLOEXEC), 0);
  close(gone[0]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input stays open, so a watch does not end at end of input.
  posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null",
                                   O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null",
                                   O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, gone[1], GetParam().gone);
  // SIGPIPE as a shell leaves it, whatever this test process inherited.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  std::vector<std::string> words = {VELK_AUDIO_PATH};
  words.insert(words.end(), GetParam().arguments.begin(),
               GetParam().arguments.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  // No sound server: the watch's first line is the empty list.
  std::vector<std::string> environment = {
      "PULSE_SERVER=unix:/nonexistent/velk-audio-no-server"};
  std::vector<char*> envp;
  for (std::string& setting : environment) envp.push_back(setting.data());
  for (char** setting = environ; *setting != nullptr; ++setting) {
    if (std::string(*setting).starts_with("PULSE_SERVER=")) continue;
    envp.push_back(*setting);
  }
  envp.push_back(nullptr);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, VELK_AUDIO_PATH, &actions, &attributes,
                        argv.data(), envp.data()),
            0);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  close(gone[1]);
  close(input[0]);
  // A program that went on after the failed write is ended, and fails.
  int status = 0;
  pid_t ended = 0;
  for (int wait = 0; wait < 1000 && ended == 0; ++wait) {
    ended = waitpid(pid, &status, WNOHANG);
    if (ended == 0) usleep(10000);
  }
  if (ended == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    ADD_FAILURE() << "still running 10 s after its write";
  }
  close(input[1]);
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGPIPE);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, ReaderGone,
    ::testing::Values(
        Case{"CheckOnStandardError", {"check"}, STDERR_FILENO},
        Case{"PermissionsOnStandardError", {"permissions"}, STDERR_FILENO},
        Case{"UsageOnStandardError", {"help"}, STDERR_FILENO},
        Case{"WatchOnStandardOutput", {"watch"}, STDOUT_FILENO}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
