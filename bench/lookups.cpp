// What telling a candidate's connections to a server costs beside many
// unix sockets: one dump of the socket table against the questions by inode
// that a reading asks (two a socket, its own and its peer's), beside 0, 10k
// and 100k sockets and for candidates of 1 to 50 sockets. Run in a network
// namespace of its own (bench/lookups unshares one), so that only the
// sockets that it makes are walked. Prints a row a shape, and the number of
// questions that costs as much as one dump: what a reading asks before it
// dumps (ServerEnds::kQuestionsADump).
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "platform/linux/identity/server_ends.h"
#include "platform/linux/identity/socket_diagnostics.h"

namespace {

using Clock = std::chrono::steady_clock;
using platform::procfs::ServerEnds;

std::uint64_t inodeOf(int descriptor) {
  struct stat file;
  if (fstat(descriptor, &file) != 0) std::abort();
  return file.st_ino;
}

// Beyond the caches: a watch asks seldom, so the kernel's table is cold.
void evictCaches() {
  static std::vector<char> beyond(256 << 20);
  for (std::size_t at = 0; at < beyond.size(); at += 64) ++beyond[at];
}

// The median of `runs` timings of `work`, in microseconds, each begun with
// cold caches.
template <typename Work>
double median(int runs, Work work) {
  std::vector<double> times;
  for (int run = 0; run < runs; ++run) {
    evictCaches();
    const auto start = Clock::now();
    work();
    times.push_back(
        std::chrono::duration<double, std::micro>(Clock::now() - start)
            .count());
  }
  std::ranges::sort(times);
  return times[times.size() / 2];
}

// A listener and `count` client ends connected to it.
struct Server {
  int listener;
  std::vector<int> clients;
  std::vector<int> accepted;
};

Server serve(const std::string& path, int count) {
  Server server{socket(AF_UNIX, SOCK_STREAM, 0), {}, {}};
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  unlink(path.c_str());
  if (bind(server.listener, reinterpret_cast<sockaddr*>(&address),
           sizeof address) != 0 ||
      listen(server.listener, 64) != 0) {
    std::perror("listen");
    std::exit(1);
  }
  for (int i = 0; i < count; ++i) {
    const int client = socket(AF_UNIX, SOCK_STREAM, 0);
    if (connect(client, reinterpret_cast<sockaddr*>(&address),
                sizeof address) != 0) {
      std::perror("connect");
      std::exit(1);
    }
    server.clients.push_back(client);
    server.accepted.push_back(accept(server.listener, nullptr, nullptr));
  }
  return server;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 21;
  // 100k sockets take more descriptors than one process may hold: each
  // holder keeps some of them.
  rlimit files;
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);
  const long perHolder =
      std::max<long>(1000, static_cast<long>(files.rlim_cur) - 500) / 2;
  char folder[] = "/tmp/velk-lookups-XXXXXX";
  if (mkdtemp(folder) == nullptr) return 1;
  const std::string path = std::string(folder) + "/server";
  Server server = serve(path, 50);
  std::printf(
      "lookups: one dump of the socket table against the questions "
      "by inode, median of %d, in us\n",
      runs);
  std::printf("  %8s %10s %8s %12s %9s\n", "sockets", "candidate", "dump",
              "questions", "ratio");
  std::vector<pid_t> holders;
  long made = 0;
  for (long beside : {0L, 10000L, 100000L}) {
    while (made * 2 < beside) {
      const long pairs = std::min(perHolder, beside / 2 - made);
      int ready[2];
      if (pipe(ready) != 0) return 1;
      const pid_t holder = fork();
      if (holder == 0) {
        for (long i = 0; i < pairs; ++i) {
          int pair[2];
          if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) _exit(1);
        }
        char done = 1;
        if (write(ready[1], &done, 1) != 1) _exit(1);
        pause();
        _exit(0);
      }
      close(ready[1]);
      char done = 0;
      if (read(ready[0], &done, 1) != 1) {
        std::fprintf(stderr, "a holder of socketpairs failed\n");
        return 1;
      }
      close(ready[0]);
      holders.push_back(holder);
      made += pairs;
    }
    const double dump = median(runs, [] {
      if (!platform::procfs::connectedUnixSockets()) std::abort();
    });
    for (int candidate : {1, 5, 20, 50}) {
      std::set<std::uint64_t> ends;
      for (int i = 0; i < candidate; ++i) {
        ends.insert(inodeOf(server.clients[static_cast<std::size_t>(i)]));
      }
      const double questions = median(runs, [&ends, candidate] {
        // Fresh, so that every socket is asked for.
        ServerEnds asked;
        asked.reading(false);
        auto found = asked.listenersOf(ends);
        if (!found || static_cast<int>(found->size()) != candidate) {
          std::abort();
        }
      });
      std::printf("  %8ld %10d %8.0f %12.0f %8.2fx\n", beside, candidate, dump,
                  questions, questions / dump);
      if (candidate == 50) {
        std::printf("  %8ld: one dump costs %.0f questions\n", beside,
                    dump / (questions / (2.0 * candidate)));
      }
    }
  }
  std::printf("  a reading dumps past %zu questions\n",
              ServerEnds::kQuestionsADump);
  for (pid_t holder : holders) kill(holder, SIGKILL);
  unlink(path.c_str());
  rmdir(folder);
  return 0;
}
