// The shipped program in surroundings that make libpulse talk or wait: a
// client.conf with unknown options, a client.conf that blocks whoever opens
// it, a "server" that answers garbage, an X display that accepts and never
// answers. Standard error still carries only
// the program's own line, and no tick or attempt waits past its bound.
#include <gmock/gmock.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/support/blocking_file.h"
#include "tests/support/skips.h"
#include "tests/support/sound_server_test.h"
#include "tests/support/unix_socket.h"

namespace {

using namespace std::chrono_literals;

// A listener on a Unix socket that answers each client's first bytes with
// `reply` and hangs up, or with no reply holds the connection open and says
// nothing.
class Listener {
 public:
  Listener(std::string path, std::string reply)
      : path_(std::move(path)), reply_(std::move(reply)) {
    // A killed server leaves its socket file behind.
    unlink(path_.c_str());
    descriptor_ = boundSocket(path_, true);
    if (descriptor_ < 0) ADD_FAILURE() << "cannot listen on " << path_;
    thread_ = std::thread([this] { serve(); });
  }
  ~Listener() {
    done_ = true;
    thread_.join();
    for (int client : clients_) close(client);
    close(descriptor_);
    unlink(path_.c_str());
  }

 private:
  void serve() {
    while (!done_) {
      pollfd waiting{descriptor_, POLLIN, 0};
      if (poll(&waiting, 1, 20) != 1) continue;
      const int client = accept4(descriptor_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      if (reply_.empty()) {
        clients_.push_back(client);
        continue;
      }
      // The reply follows the client's first bytes, so that the client is
      // reading when it comes.
      pollfd asking{client, POLLIN, 0};
      char request[4096];
      if (poll(&asking, 1, 1000) == 1) recv(client, request, sizeof request, 0);
      send(client, reply_.data(), reply_.size(), MSG_NOSIGNAL);
      close(client);
    }
  }

  std::string path_;
  std::string reply_;
  int descriptor_ = -1;
  std::vector<int> clients_;
  std::atomic<bool> done_ = false;
  std::thread thread_;
};

// One frame of the pulse protocol carrying a command that no client takes
// (15), which libpulse reports at its error level before it gives up: a
// 20-byte descriptor (length, control channel, offset, flags), then the
// command and tag as tagged 32-bit numbers.
std::string garbage() {
  const auto u32 = [](std::uint32_t value) {
    return std::string{static_cast<char>(value >> 24),
                       static_cast<char>(value >> 16),
                       static_cast<char>(value >> 8), static_cast<char>(value)};
  };
  const std::string body = "L" + u32(15) + "L" + u32(0);
  return u32(body.size()) + u32(0xffffffff) + u32(0) + u32(0) + u32(0) + body;
}

// A free X display number and its socket's path.
std::pair<int, std::string> freeDisplay() {
  std::filesystem::create_directories("/tmp/.X11-unix");
  for (int number = 100 + getpid() % 5000;; ++number) {
    const std::string path = "/tmp/.X11-unix/X" + std::to_string(number);
    if (!std::filesystem::exists(path)) return {number, path};
  }
}

enum class Surrounding {
  kBadClientConf,
  kBlockingClientConf,
  kGarbageServer,
  kSilentX
};

std::string surroundingName(Surrounding surrounding) {
  switch (surrounding) {
    case Surrounding::kBadClientConf:
      return "BadClientConf";
    case Surrounding::kBlockingClientConf:
      return "BlockingClientConf";
    case Surrounding::kGarbageServer:
      return "GarbageServer";
    case Surrounding::kSilentX:
      return "SilentX";
  }
  return "";
}

using Param = std::tuple<ServerKind, Surrounding>;

// The server is stopped at first; the case puts a garbage listener in its
// place, or a silent X display beside it, or adds to the clients'
// environment. `serverBack()` ends the stand-in and starts the server.
class HostileSurroundings : public ::testing::TestWithParam<Param> {
 protected:
  void SetUp() override {
    const ServerKind kind = std::get<0>(GetParam());
    if (!SoundServer::installed(kind)) {
      SKIP_MISSING(SoundServer::missing(kind));
    }
    server.emplace(kind);
    server->stop();
    environment = server->clientEnvironment();
    const std::string socket = environment["PULSE_SERVER"].substr(5);
    switch (std::get<1>(GetParam())) {
      case Surrounding::kBadClientConf: {
        const std::string path = environment["HOME"] + "/bad-client.conf";
        std::ofstream(path) << "no-such-option = 1\nneither-this = yes\n";
        environment["PULSE_CLIENTCONFIG"] = path;
        break;
      }
      case Surrounding::kBlockingClientConf: {
        const std::string path = environment["HOME"] + "/blocking-client.conf";
        blockingFile.emplace(path);
        environment["PULSE_CLIENTCONFIG"] = path;
        break;
      }
      case Surrounding::kGarbageServer:
        standIn.emplace(socket, garbage());
        break;
      case Surrounding::kSilentX: {
        const auto [number, path] = freeDisplay();
        display.emplace(path, "");
        environment["DISPLAY"] = ":" + std::to_string(number);
        // libpulse asks the display only in a remote session.
        environment["SSH_CONNECTION"] = "192.0.2.1 50000 192.0.2.2 22";
        break;
      }
    }
  }

  void serverBack() {
    standIn.reset();
    if (blockingFile) blockingFile->release();
    server->start();
  }

  std::optional<SoundServer> server;
  std::map<std::string, std::string> environment;
  std::optional<Listener> standIn;
  std::optional<BlockingFile> blockingFile;
  // Unlike the stand-in, the display stays silent to the end.
  std::optional<Listener> display;
};

TEST_P(HostileSurroundings, RequestRetriesOnTimeAndWritesOnlyItsLine) {
  expectRequestGrantedOnceBack(environment, [this] { serverBack(); });
}

TEST_P(HostileSurroundings, WatchWritesAtOnceAndOnlyItsLines) {
  ChildOptions options;
  options.arguments = {"watch"};
  options.environment = environment;
  Child watch(VELK_AUDIO_PATH, options);
  EXPECT_EQ(watch.readLine(3s),
            "{\"event\":\"input_processes\",\"processes\":[]}\n");
  if (blockingFile) {
    // The opener that blocks is left to wait, and no tick adds another.
    const std::string threads = statusField(watch.pid(), "Threads");
    ASSERT_NE(threads, "");
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(statusField(watch.pid(), "Threads"), threads);
  }
  serverBack();
  ChildOptions recorderOptions;
  recorderOptions.arguments = {"--application-id=com.example.back",
                               SoundServer::kSource};
  recorderOptions.environment = server->clientEnvironment();
  Child recorder(VELK_TEST_RECORDER_PATH, recorderOptions);
  EXPECT_EQ(recorder.readLine(10s), "ready\n");
  EXPECT_EQ(watch.readLine(5s),
            "{\"event\":\"input_processes\",\"processes\":[{\"bundleId\":"
            "\"com.example.back\",\"pid\":" +
                std::to_string(recorder.pid()) + "}]}\n");
  watch.closeInput();
  const ChildResult result = watch.wait(3s);
  EXPECT_TRUE(result.exited);
  EXPECT_EQ(result.error, "");
}

INSTANTIATE_TEST_SUITE_P(
    Servers, HostileSurroundings,
    ::testing::Combine(everyServer(),
                       ::testing::Values(Surrounding::kBadClientConf,
                                         Surrounding::kBlockingClientConf,
                                         Surrounding::kGarbageServer,
                                         Surrounding::kSilentX)),
    [](const ::testing::TestParamInfo<Param>& info) {
      return surroundingName(std::get<1>(info.param)) + "_" +
             serverName(std::get<0>(info.param));
    });

}  // namespace
