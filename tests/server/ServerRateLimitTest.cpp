// The budgets per user and per address, driven with times of the test's
// choosing.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include "ZServerGuard.h"
#include "ZServerNet.h"
#include "ZServerRateLimit.h"

TEST(ServerRateLimit, GivesTheBurstThenTheRateAndKeepsKeysApart) {
    ZServerRateLimit limit(2.0, 4.0);
    const std::int64_t t0 = 1000000000;
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(limit.take("ann", t0)) << i;
    EXPECT_FALSE(limit.take("ann", t0));
    EXPECT_TRUE(limit.take("bob", t0));
    // Half a second gives one token back; a cost above what is left takes nothing.
    EXPECT_FALSE(limit.take("ann", t0 + 500000, 2.0));
    EXPECT_DOUBLE_EQ(limit.available("ann", t0 + 500000), 1.0);
    EXPECT_TRUE(limit.take("ann", t0 + 500000));
    EXPECT_FALSE(limit.take("ann", t0 + 500000));
    // Full again after two seconds, and never more than the burst.
    EXPECT_DOUBLE_EQ(limit.available("ann", t0 + 60000000), 4.0);
}

TEST(ServerRateLimit, ForgetsKeysWhoseBucketsHaveFilledUpAgain) {
    ZServerRateLimit limit(1.0, 2.0);
    const std::int64_t t0 = 1000000000;
    for (int i = 0; i < 1000; ++i) limit.take("user" + std::to_string(i), t0);
    EXPECT_EQ(limit.size(), 1000u);
    // Each call sweeps a few hash buckets: a pass over the table takes about
    // as many calls as it has keys.
    for (int i = 0; i < 2000; ++i) limit.take("late", t0 + 20000000);
    EXPECT_EQ(limit.size(), 1u);
}

TEST(ServerRateLimit, ARateOfZeroLetsEverythingThrough) {
    ZServerRateLimit limit(0.0, 0.0);
    for (int i = 0; i < 100; ++i) EXPECT_TRUE(limit.take("ann", 0, 10.0));
    EXPECT_EQ(limit.size(), 0u);
}

TEST(ServerNet, TellsPublicAddressesFromTheOnesTheRelayMustNotReach) {
    struct Row {
        const char* host;
        bool isPublic;
    };
    const Row rows[] = {
        {"8.8.8.8:53", true},          {"198.51.100.9:1", true},  {"172.32.0.1:1", true},
        {"100.128.0.1:1", true},       {"127.0.0.1:1", false},    {"127.255.255.254:1", false},
        {"10.1.2.3:1", false},         {"172.16.0.1:1", false},   {"172.31.255.255:1", false},
        {"192.168.1.20:5060", false},  {"169.254.1.1:1", false},  {"100.64.0.1:1", false},
        {"0.0.0.0:1", false},          {"0.1.2.3:1", false},      {"224.0.0.1:1", false},
        {"239.255.255.250:1900", false}, {"255.255.255.255:1", false},
    };
    for (const Row& row : rows) {
        sockaddr_in a{};
        ASSERT_TRUE(ZServerParseHost(row.host, a)) << row.host;
        EXPECT_EQ(ZServerPublicAddress(a), row.isPublic) << row.host;
    }
}

TEST(ServerRateLimit, HoldsAtMostItsKeysAndLimitsTheOnesItCannotRememberTogether) {
    const std::int64_t t0 = 1000000000;
    ZServerRateLimit limit(1.0, 2.0, 64);
    int passed = 0;
    for (int i = 0; i < 10000; ++i) passed += limit.take("forged" + std::to_string(i), t0) ? 1 : 0;
    EXPECT_LE(limit.size(), 64u);
    // The 64 remembered keys, then the shared bucket's burst of two.
    EXPECT_EQ(passed, 64 + 2);
    // A remembered key keeps its own budget meanwhile.
    EXPECT_TRUE(limit.take("forged0", t0 + 1000000));
    EXPECT_FALSE(limit.take("forged0", t0 + 1000000, 2.0));
    // Once the buckets have filled up again the sweep frees the places.
    for (int i = 0; i < 1000; ++i) limit.take("later" + std::to_string(i % 8), t0 + 10000000);
    EXPECT_LE(limit.size(), 8u);
}

TEST(ServerFloodGate, RemembersAtMostItsSourcesAndTheOthersShareOneBudget) {
    const std::int64_t t0 = 1000000000;
    ZFloodGate gate(10, 32);
    int passed = 0;
    for (int i = 0; i < 5000; ++i) {
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = htonl(0x0A000000u + static_cast<std::uint32_t>(i));
        from.sin_port = htons(4000);
        passed += gate.allow(from, t0) ? 1 : 0;
    }
    EXPECT_LE(gate.size(), 32u);
    // Each remembered source's first datagram, then the shared burst of 20.
    EXPECT_EQ(passed, 32 + 20);
}
