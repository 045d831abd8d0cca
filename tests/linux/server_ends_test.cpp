// What the kernel says of sockets that this test makes itself, asked socket
// by socket or read from a dump of the table: either way only a connection
// that the listener accepted, and still open at its end, is the server's.
#include "platform/linux/identity/server_ends.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/skips.h"
#include "tests/support/temp_folder.h"

namespace {

using platform::procfs::ServerEnds;

std::uint64_t inodeOf(int descriptor) {
  struct stat status;
  EXPECT_EQ(fstat(descriptor, &status), 0);
  return status.st_ino;
}

class ServerEndsTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (!platform::procfs::connectedUnixSockets()) {
      SKIP_REFUSED("the kernel offers no socket diagnostics here");
    }
    address_.sun_family = AF_UNIX;
    const std::string path = folder_.path() + "/native";
    ASSERT_LT(path.size(), sizeof address_.sun_path);
    path.copy(address_.sun_path, path.size());
    listener_ = keep(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(bind(listener_, address(), sizeof address_), 0);
    ASSERT_EQ(listen(listener_, 8), 0);
    file_ = platform::procfs::socketFileAt(path);
    ASSERT_TRUE(file_);
  }
  void TearDown() override {
    for (int descriptor : descriptors_) close(descriptor);
  }

  int keep(int descriptor) {
    EXPECT_GE(descriptor, 0);
    descriptors_.push_back(descriptor);
    return descriptor;
  }
  const sockaddr* address() const {
    return reinterpret_cast<const sockaddr*>(&address_);
  }
  // A client's end, connected; `accepted` gets the listener's end.
  int connected(int* accepted) {
    const int client = keep(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    EXPECT_EQ(connect(client, address(), sizeof address_), 0);
    *accepted = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    EXPECT_GE(*accepted, 0);
    return client;
  }

  // A reading of its own: dumping where the parameter says so, past the
  // questions that cost a dump.
  std::optional<std::map<std::uint64_t, platform::procfs::SocketFile>> ask(
      std::set<std::uint64_t> sockets) {
    for (std::size_t pair = 0; pair <= ServerEnds::kQuestionsADump / 2;
         ++pair) {
      int ends[2];
      EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
      keep(ends[0]), keep(ends[1]);
      sockets.insert(inodeOf(ends[0]));
    }
    ends_.reading(GetParam());
    auto found = ends_.listenersOf(sockets);
    EXPECT_EQ(ends_.dumped(), GetParam());
    return found;
  }

  TempFolder folder_{"velk-audio-ends"};
  sockaddr_un address_ = {};
  int listener_ = -1;
  std::optional<platform::procfs::SocketFile> file_;
  std::vector<int> descriptors_;
  ServerEnds ends_;
};

TEST_P(ServerEndsTest, AreTheConnectionsThatTheListenerAccepted) {
  int accepted;
  const int client = connected(&accepted);
  keep(accepted);
  int closed;
  const int abandoned = connected(&closed);
  close(closed);
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  keep(pair[0]), keep(pair[1]);
  const int unconnected = keep(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int other = keep(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  const auto found = ask({inodeOf(client), inodeOf(abandoned), inodeOf(pair[0]),
                          inodeOf(unconnected), inodeOf(other)});
  ASSERT_TRUE(found);
  EXPECT_EQ(found->size(), 1u);
  ASSERT_TRUE(found->contains(inodeOf(client)));
  EXPECT_EQ(found->at(inodeOf(client)), *file_);
}

// What is kept holds while the socket is open, unless the server may have
// closed its end: then it is asked again.
TEST_P(ServerEndsTest, AreAskedAgainWhereTheServerMayHaveClosedItsEnd) {
  int accepted;
  const int client = connected(&accepted);
  ASSERT_TRUE(ask({inodeOf(client)})->contains(inodeOf(client)));
  close(accepted);
  ASSERT_TRUE(ask({inodeOf(client)})->contains(inodeOf(client)));
  ends_.again({inodeOf(client)});
  EXPECT_FALSE(ask({inodeOf(client)})->contains(inodeOf(client)));
}

INSTANTIATE_TEST_SUITE_P(Readings, ServerEndsTest, ::testing::Bool(),
                         [](const auto& info) {
                           return info.param ? "Dumped" : "Asked";
                         });

}  // namespace
