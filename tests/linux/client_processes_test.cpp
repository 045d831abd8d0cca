// The count rule: a process vouches for no more of the clients that could
// name it than it holds connections to the server, alone, in one reading.
#include "platform/linux/identity/client_processes.h"

#include <gtest/gtest.h>

namespace {

using platform::pulse::countRule;
using platform::pulse::Held;
using platform::pulse::Naming;

constexpr const char* kOtherMachine = "0123456789abcdef0123456789abcdef";

struct Case {
  const char* name;
  std::vector<Naming> live;
  std::map<pid_t, Held> held;  // in the one reading
  std::map<std::uint32_t, pid_t> standing;
  bool secureIsSet = false;
};

class CountRule : public ::testing::TestWithParam<Case> {};

TEST_P(CountRule, VouchesForNoMoreClientsThanConnections) {
  const Case& row = GetParam();
  EXPECT_EQ(countRule(row.live, row.held, row.secureIsSet), row.standing);
}

// A client that claims `pid` and whose lookup found it; a process as one
// reading shows it.
Naming found(std::uint32_t client, pid_t pid) {
  return {client, {std::nullopt, std::to_string(pid)}, pid};
}
Held holding(std::set<std::uint64_t> ends, std::string executable = "pacat",
             std::optional<pid_t> innermost = std::nullopt) {
  return {std::move(ends), innermost, std::move(executable)};
}

INSTANTIATE_TEST_SUITE_P(
    Readings, CountRule,
    ::testing::Values(
        Case{"OneClientOneConnection",
             {found(1, 40)},
             {{40, holding({7})}},
             {{1, 40}}},
        // Which of them is its own is open, so none is established.
        Case{"MoreClientsThanConnections",
             {found(1, 40), found(2, 40)},
             {{40, holding({7})}},
             {}},
        Case{"AsManyClientsAsConnections",
             {found(1, 40), found(2, 40)},
             {{40, holding({7, 8})}},
             {{1, 40}, {2, 40}}},
        // A process that holds no connection any more vouches for none.
        Case{"NoConnectionLeft", {found(1, 40)}, {{40, holding({})}}, {}},
        Case{"NoReadingOfTheProcess", {found(1, 40)}, {}, {}},
        // The securePid that PipeWire set is the kernel's word: no count
        // applies to it, and it takes no connection from another client.
        Case{"ASecurePidIsNotCounted",
             {{1, {"40", "40"}, 40, true}, found(2, 40)},
             {{40, holding({7})}},
             {{1, 40}, {2, 40}},
             true},
        // Elsewhere it is a claim like the claimed pid.
        Case{"ASecurePidThatTheServerDidNotSetIsAClaim",
             {{1, {"40", "2"}}, found(2, 40)},
             {{40, holding({7})}},
             {}},
        Case{"ProcessesAreCountedApart",
             {found(1, 40), found(2, 40), found(3, 50)},
             {{40, holding({7})}, {50, holding({8})}},
             {{3, 50}}},
        // A player's own client, not looked up yet, claims it: the
        // attacker that found it is not its only claimant.
        Case{"AClaimantNotLookedUpYet",
             {found(1, 40), {2, {std::nullopt, "40", "pacat"}}},
             {{40, holding({7})}},
             {}},
        // Its lookup stopped short of one process: two sandboxed players
        // are pid 2 in their namespaces, and a host recorder names one.
        Case{"AClaimantThatFoundSeveralProcesses",
             {found(1, 40),
              {2, {std::nullopt, "2", "pacat"}},
              {3, {std::nullopt, "2", "pacat"}}},
             {{40, holding({7}, "pacat", 2)}, {41, holding({8}, "pacat", 2)}},
             {}},
        // Of another machine, it is never looked up, but its pid names the
        // process here all the same.
        Case{"AClaimantOfAnotherMachine",
             {found(1, 40),
              {2, {std::nullopt, "40", "pacat", kOtherMachine, "elsewhere"}}},
             {{40, holding({7})}},
             {}},
        // What could not name the process costs it nothing: another pid,
        // another binary, no pid.
        Case{"ClaimsThatCouldNotNameIt",
             {found(1, 40),
              {2, {std::nullopt, "50"}},
              {3, {std::nullopt, "40", "sleep"}},
              {4, {std::nullopt, "recorder"}},
              {5, {"40", std::nullopt}}},
             {{40, holding({7})}, {50, holding({8})}},
             {{1, 40}},
             true},
        // One connection held by two processes vouches for neither, and
        // each vouches with what it holds alone.
        Case{"ASharedConnection",
             {found(1, 40), found(2, 50)},
             {{40, holding({7})}, {50, holding({7})}},
             {}},
        Case{"ASharedConnectionBesideOwnOnes",
             {found(1, 40), found(2, 40), found(3, 50)},
             {{40, holding({7, 8})}, {50, holding({7, 9})}},
             {{3, 50}}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
