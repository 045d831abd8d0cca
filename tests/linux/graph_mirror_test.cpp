// The PipeWire route's copy of the graph, made and dropped over and over in
// one process: what each opened goes with it, whether it reached a daemon
// or only watched for one.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <thread>

#include "platform/linux/pipewire/pipewire_mirror.h"
#include "tests/support/skips.h"
#include "tests/support/sound_server.h"
#include "tests/support/temp_folder.h"

namespace {

using namespace std::chrono_literals;

// Those of this process, but the pidfds: the processes of the daemon's
// clients are followed on the main queue, which a test does not serve.
std::size_t openDescriptors() {
  std::size_t count = 0;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    count += std::filesystem::read_symlink(entry.path(), error) !=
             "anon_inode:[pidfd]";
  }
  return count;
}

// Runs `work` on `queue`, where the mirror is served and checked.
void onQueue(dispatch_queue_t queue, const std::function<void()>& work) {
  dispatch_sync_f(
      queue, const_cast<std::function<void()>*>(&work),
      [](void* context) { (*static_cast<std::function<void()>*>(context))(); });
}

struct Case {
  const char* name;
  bool daemon;  // a daemon listens, or the socket's folder is empty
};

class DroppedGraphMirror : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    if (GetParam().daemon) {
      if (!SoundServer::installed(ServerKind::kPipeWireNative)) {
        SKIP_MISSING(SoundServer::missing(ServerKind::kPipeWireNative));
      }
      server_.emplace(ServerKind::kPipeWireNative);
      for (const auto& [name, value] : server_->clientEnvironment()) {
        use(name, value);
      }
    } else {
      use("PIPEWIRE_RUNTIME_DIR", empty_.path());
    }
    use("PIPEWIRE_REMOTE", std::nullopt);
    pw_ = platform::pipewire::library();
    ASSERT_NE(pw_, nullptr);
  }
  void TearDown() override {
    dispatch_release(queue_);
    for (const auto& [name, value] : saved_) use(name, value);
  }

  // Where the mirror looks for the daemon, in this process's environment
  // until the test ends.
  void use(const std::string& name, const std::optional<std::string>& value) {
    if (!saved_.contains(name)) {
      const char* old = getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }

  // Makes a mirror, checks once with it as the watch does, and drops it.
  void makeCheckAndDrop() {
    onQueue(queue_, [&] {
      platform::pipewire::GraphMirror mirror(*pw_, queue_);
      EXPECT_EQ(mirror.refresh(), GetParam().daemon);
      mirror.checked();
    });
  }

  TempFolder empty_{"velk-graph-mirror"};
  std::optional<SoundServer> server_;
  std::map<std::string, std::optional<std::string>> saved_;
  const platform::pipewire::Library* pw_ = nullptr;
  dispatch_queue_t queue_ = dispatch_queue_create("velk.graph.test", nullptr);
};

TEST_P(DroppedGraphMirror, LeavesNoDescriptorOpen) {
  // The first loads what stays for the process's life (libpipewire's
  // plugins, libdispatch's own descriptors); what it leaves to its sources'
  // cancellation may still be open now, and is counted.
  makeCheckAndDrop();
  const std::size_t before = openDescriptors();
  for (int i = 0; i < 5; ++i) makeCheckAndDrop();
  // A source's descriptor is closed by its cancellation, which runs on the
  // queue after the mirror has gone.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (openDescriptors() > before &&
         std::chrono::steady_clock::now() < deadline) {
    onQueue(queue_, [] {});
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_LE(openDescriptors(), before);
}

const Case kCases[] = {{"BesideADaemon", true}, {"WhereNoDaemonIs", false}};

INSTANTIATE_TEST_SUITE_P(Mirrors, DroppedGraphMirror,
                         ::testing::ValuesIn(kCases),
                         [](const auto& info) { return info.param.name; });

}  // namespace
