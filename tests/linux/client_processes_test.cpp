// The count rule: a process vouches for no more clients than it holds
// connections to the server in one reading.
#include "platform/linux/identity/client_processes.h"

#include <gtest/gtest.h>

namespace {

using platform::pulse::countRule;
using platform::pulse::Naming;

struct Case {
  const char* name;
  std::vector<Naming> live;
  std::map<pid_t, std::size_t> held;  // connections in the one reading
  std::map<std::uint32_t, pid_t> standing;
};

class CountRule : public ::testing::TestWithParam<Case> {};

TEST_P(CountRule, VouchesForNoMoreClientsThanConnections) {
  EXPECT_EQ(countRule(GetParam().live, GetParam().held), GetParam().standing);
}

INSTANTIATE_TEST_SUITE_P(
    Readings, CountRule,
    ::testing::Values(
        Case{"OneClientOneConnection", {{1, 40, false}}, {{40, 1}}, {{1, 40}}},
        // Which of them is its own is open, so none is established.
        Case{"MoreClientsThanConnections",
             {{1, 40, false}, {2, 40, false}},
             {{40, 1}},
             {}},
        Case{"AsManyClientsAsConnections",
             {{1, 40, false}, {2, 40, false}},
             {{40, 2}},
             {{1, 40}, {2, 40}}},
        // A process that holds no connection any more vouches for none.
        Case{"NoConnectionLeft", {{1, 40, false}}, {{40, 0}}, {}},
        Case{"NoReadingOfTheProcess", {{1, 40, false}}, {}, {}},
        // The securePid is the kernel's word: no count applies to it, and
        // it takes no connection from another client.
        Case{"ASecurePidIsNotCounted",
             {{1, 40, true}, {2, 40, false}},
             {{40, 1}},
             {{1, 40}, {2, 40}}},
        Case{"ProcessesAreCountedApart",
             {{1, 40, false}, {2, 40, false}, {3, 50, false}},
             {{40, 1}, {50, 1}},
             {{3, 50}}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
