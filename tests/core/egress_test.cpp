/*
 * Checks the egress host allowlist against a table of list, host and expected verdict, covering
 * empty lists, exact and wildcard entries, ASCII case folding, trailing dots and ports.
 */
#include "core/egress.h"

#include <gtest/gtest.h>

#include <vector>

namespace vl::core {
namespace {

// A "*." entry needs a non-empty label before its suffix, so "*.intra" refuses "intra" and
// ".intra" but admits "a.b.intra"; an empty list or a bare "*" admits any host, even an empty one.
TEST(EgressAllowlist, MatchesHostsByTheListRules) {
    const struct {
        std::vector<std::string> list;
        const char* host;
        bool allowed;
    } cases[] = {
        {{}, "anything.example", true},
        {{}, "", true},
        {{"*.Intra"}, "API.intra", true},
        {{"*.intra"}, "a.b.intra", true},
        {{"*.intra"}, "intra", false},
        {{"*.intra"}, ".intra", false},
        {{"*.intra"}, "x.intra", true},
        {{"*.intra"}, "xintra", false},
        {{"*.intra"}, "api.intra.", false},
        {{"intra"}, "intra", true},
        {{"intra"}, "INTRA", true},
        {{"intra"}, "svc.intra", false},
        {{"intra"}, "intra.", false},
        {{"*"}, "", true},
        {{"*"}, "whatever", true},
        {{"a.example", "*.b.example"}, "x.b.example", true},
        {{"a.example", "*.b.example"}, "b.example", false},
        {{"*."}, "x.", true},
        {{"*."}, ".", false},
        {{""}, "", true},
        {{"h\xc3\x89llo"}, "h\xc3\x89llo", true},
        {{"h\xc3\xa9llo"}, "h\xc3\x89llo", false},  // only ASCII letters fold
        {{"example.com"}, "example.com:443", false},
    };
    // Every row runs even after a failure, and the message names the host and only the first list
    // entry.
    for (const auto& c : cases) {
        EXPECT_EQ(is_host_allowed_by_egress_allowlist(c.host, c.list), c.allowed)
            << "host '" << c.host << "' list[0] '" << (c.list.empty() ? "" : c.list[0]) << "'";
    }
}

}  // namespace
}  // namespace vl::core
