// Where the layer knocks before it lets libpulse attempt a connection.
#include "platform/linux/pulse/server_address.h"

#include <gmock/gmock.h>

namespace {

using platform::pulse::localServerSockets;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

struct Case {
  const char* name;
  const char* pulseServer;
  const char* pulseRuntimePath;
  const char* xdgRuntimeDir;
  std::vector<std::string> sockets;
};

class LocalServerSockets : public ::testing::TestWithParam<Case> {};

TEST_P(LocalServerSockets, AreThoseThatLibpulseTries) {
  const Case& c = GetParam();
  EXPECT_EQ(
      localServerSockets(c.pulseServer, c.pulseRuntimePath, c.xdgRuntimeDir),
      c.sockets);
}

INSTANTIATE_TEST_SUITE_P(
    , LocalServerSockets,
    ::testing::Values(
        Case{"UserThenSystem",
             nullptr,
             nullptr,
             "/run/user/7",
             {"/run/user/7/pulse/native", "/var/run/pulse/native"}},
        Case{"RuntimePathFirst",
             nullptr,
             "/tmp/r",
             "/run/user/7",
             {"/tmp/r/native", "/var/run/pulse/native"}},
        Case{"EmptyCountsAsUnset",
             "",
             "",
             "/run/user/7",
             {"/run/user/7/pulse/native", "/var/run/pulse/native"}},
        Case{"NoRuntimeFolder", nullptr, nullptr, nullptr, {}},
        Case{"NamedSocket", "unix:/tmp/s", nullptr, "/run/user/7", {"/tmp/s"}},
        Case{"NamedPath", "/tmp/s", nullptr, nullptr, {"/tmp/s"}},
        Case{"NamedList", " unix:/a\t/b  ", nullptr, nullptr, {"/a", "/b"}},
        Case{"Network", "tcp:localhost", nullptr, "/run/user/7", {}},
        Case{"Host", "host.example", nullptr, "/run/user/7", {}},
        Case{"SocketThenNetwork",
             "unix:/a tcp4:127.0.0.1",
             nullptr,
             nullptr,
             {}},
        Case{"MachinePrefix", "{0123abcd}unix:/a", nullptr, nullptr, {}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
