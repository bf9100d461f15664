// The descriptor budget of the gRPC listener: the soft limit raised to the hard one, and the connection cap
// that leaves the rest of the descriptors to files and the database.

#include <gtest/gtest.h>

#include <sys/resource.h>

#include "gateway/src/server/listen.h"

namespace vl::gateway::server {
namespace {

TEST(ConnectionCap, LeavesAReserveAtEveryLimit) {
    struct Case {
        std::uint64_t descriptors;
        std::size_t connections;
    };
    const Case cases[] = {
        {0, 0},
        {64, 32},                // a reserve of half the limit at most
        {128, 64},               // the smallest reserve, 64, is now half
        {256, 192},              // the smallest reserve
        {1024, 768},             // a quarter
        {4096, 3072},            // a quarter, at the largest reserve
        {20'000, 18'976},        // the largest reserve, 1024
        {66'560, 65'536},        // the ceiling reached exactly
        {1'048'576, 65'536},     // the ceiling
        {RLIM_INFINITY, 65'536},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.descriptors);
        EXPECT_EQ(connection_cap(c.descriptors), c.connections);
    }
}

TEST(DescriptorLimit, SoftLimitIsRaisedToTheHardOne) {
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    if (saved.rlim_max <= 64) GTEST_SKIP() << "hard limit too low to lower the soft one below it";
    rlimit lowered{64, saved.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    EXPECT_EQ(current_descriptor_limit(), 64u);
    const std::uint64_t raised = raise_descriptor_limit();
    rlimit now{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
    EXPECT_EQ(raised, now.rlim_cur);
    EXPECT_EQ(current_descriptor_limit(), now.rlim_cur);
    if (saved.rlim_max != RLIM_INFINITY) {
        EXPECT_EQ(now.rlim_cur, saved.rlim_max);
    }
    EXPECT_GT(now.rlim_cur, 64u);
    ::setrlimit(RLIMIT_NOFILE, &saved);
}

}  // namespace
}  // namespace vl::gateway::server
