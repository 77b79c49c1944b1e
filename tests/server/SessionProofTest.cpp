// The session-key proof: its bytes, the window and the replay memory, with
// times of the test's choosing.
#include <gtest/gtest.h>

#include <limits>
#include <random>

#include "ZPortable_Text.h"
#include "ZServerReplayMemory.h"
#include "ZServerSessions.h"
#include "ZSessionProof.h"

namespace {

constexpr std::int64_t kNow = 1700000000LL * 1000000;
constexpr std::int64_t kLoopNow = 5000000;

ZHTTPHeaders registerFor(const std::wstring& user) {
    ZHTTPHeaders r(L"REGISTER");
    r.set(L"CSeq", L"7 (ZDispatchService)");
    r.set(L"From", user);
    r.set(L"Device-GUID", L"0123abcd");
    r.set(L"Route-List", L"udp://10.0.0.1:4000");
    return r;
}

}  // namespace

TEST(SessionProof, CoversTheMethodAndEachFieldAsWrittenDownAndSurvivesTheWire) {
    ZHTTPHeaders r = registerFor(L"ann@zandrel.net");
    ZSessionProofSign(r, L"ann@zandrel.net", L"0123456789abcdef0123456789abcdef", 1700000000123456);
    EXPECT_EQ(ZSessionProofData(r),
              "REGISTER\n"
              "CSeq:20:7 (ZDispatchService)\n"
              "From:15:ann@zandrel.net\n"
              "Device-GUID:8:0123abcd\n"
              "Route-List:19:udp://10.0.0.1:4000\n"
              "Session-Account:15:ann@zandrel.net\n"
              "Session-Time:16:1700000000123456\n");
    // HMAC-SHA-256 of the bytes above under the key's 32 characters
    // (Python's hmac module gave it).
    EXPECT_EQ(r.get(L"Session-Proof"), L"c91902a4e6cb0c7488137c1867e073f4dba68344e2cb6d7b04cb21ff7304a602");
    EXPECT_FALSE(r.isSet(L"Session-Key"));
    ZHTTPHeaders read;
    ASSERT_GT(read.deserialize(r.serialize()), 0);
    std::string sent;
    std::string received;
    ASSERT_TRUE(ZSessionProofRead(r, sent));
    ASSERT_TRUE(ZSessionProofRead(read, received));
    EXPECT_TRUE(ZSessionProofSame(ZSessionProofMAC(read, "0123456789abcdef0123456789abcdef"), received));
    EXPECT_EQ(sent, received);
}

TEST(SessionProof, ChangesWithEveryFieldThatSaysWhatTheRequestDoes) {
    const std::string key = "0123456789abcdef0123456789abcdef";
    ZHTTPHeaders base = registerFor(L"ann@zandrel.net");
    ZSessionProofSign(base, L"ann@zandrel.net", ZFromUTF8(key), kNow);
    const std::string original = ZSessionProofMAC(base, key);
    const struct {
        const wchar_t* name;
        const wchar_t* value;
    } kChanges[] = {{L"", L"UNREGISTER / HTTP/1.1"},
                    {L"CSeq", L"8 (ZDispatchService)"},
                    {L"From", L"bob@zandrel.net"},
                    {L"Device-GUID", L"0123abce"},
                    {L"Route-List", L"udp://10.6.6.6:4000"},
                    {L"Version", L"765"},
                    {L"Buddy-List", L"mal@zandrel.net"},
                    {L"Buddy-GUID", L"mal@zandrel.net"},
                    {L"Email", L"m@example.org"},
                    {L"Text", L"x"},
                    {L"Session-Account", L"bob@zandrel.net"},
                    {L"Session-Time", L"1700000001000000"}};
    for (const auto& change : kChanges) {
        ZHTTPHeaders altered = base;
        altered.set(change.name, change.value);
        EXPECT_FALSE(ZSessionProofSame(ZSessionProofMAC(altered, key), original)) << ZToUTF8(change.name);
    }
    // A field moved into another's value is another text.
    ZHTTPHeaders merged = base;
    merged.set(L"From", L"ann@zandrel.net\nDevice-GUID:8:0123abcd");
    merged.set(L"Device-GUID", L"");
    EXPECT_FALSE(ZSessionProofSame(ZSessionProofMAC(merged, key), original));
    EXPECT_FALSE(ZSessionProofSame(ZSessionProofMAC(base, "0123456789abcdef0123456789abcdee"), original));
}

TEST(SessionProof, TheServiceTakesAProofOnceWithinTheWindowAndNeverTheKeyInClear) {
    ZServerSessions sessions;
    const std::string key = sessions.issue("ann@zandrel.net", kLoopNow);
    const std::string other = sessions.issue("bob@zandrel.net", kLoopNow);
    const auto signedAt = [&](std::int64_t time, const std::string& withKey) {
        ZHTTPHeaders r = registerFor(L"ann@zandrel.net");
        ZSessionProofSign(r, L"ann@zandrel.net", ZFromUTF8(withKey), time);
        return r;
    };
    using V = ZServerSessions::Verdict;
    const std::int64_t window = ZServerSessions::kWindow;
    ZHTTPHeaders clear = registerFor(L"ann@zandrel.net");
    clear.set(L"Session-Key", ZFromUTF8(key));
    ZHTTPHeaders both = signedAt(kNow + 1, key);
    both.set(L"Session-Key", ZFromUTF8(key));
    ZHTTPHeaders unsigned_ = registerFor(L"ann@zandrel.net");
    ZHTTPHeaders badHex = signedAt(kNow + 2, key);
    badHex.set(L"Session-Proof", std::wstring(64, L'g'));
    const struct {
        const char* what;
        ZHTTPHeaders request;
        V verdict;
    } kCases[] = {
        {"the key in clear", clear, V::Missing},
        {"a proof beside the key in clear", both, V::Missing},
        {"no proof", unsigned_, V::Missing},
        {"a proof that is no MAC", badHex, V::Missing},
        {"another user's key", signedAt(kNow + 3, other), V::Wrong},
        {"an unknown key", signedAt(kNow + 4, "0123456789abcdef0123456789abcdef"), V::Wrong},
        {"too old", signedAt(kNow - window - 1, key), V::Stale},
        {"too far ahead", signedAt(kNow + window + 1, key), V::Stale},
        {"the window's old edge", signedAt(kNow - window, key), V::Proven},
        {"the window's new edge", signedAt(kNow + window, key), V::Proven},
    };
    for (const auto& c : kCases) {
        std::string account;
        EXPECT_EQ(sessions.prove(c.request, "127.0.0.1:4000", kLoopNow, kNow, account), c.verdict) << c.what;
        EXPECT_EQ(account, c.verdict == V::Proven ? "ann@zandrel.net" : "") << c.what;
    }
    const ZHTTPHeaders taken = signedAt(kNow, key);
    std::string account;
    EXPECT_EQ(sessions.prove(taken, "127.0.0.1:4000", kLoopNow, kNow, account), V::Proven);
    EXPECT_EQ(sessions.prove(taken, "127.0.0.1:4000", kLoopNow, kNow + 1000000, account), V::Resent)
        << "the client's own resend from its address";
    EXPECT_EQ(account, "ann@zandrel.net");
    EXPECT_EQ(sessions.prove(taken, "127.0.0.1:4001", kLoopNow, kNow + 1000000, account), V::Replayed);
    EXPECT_EQ(sessions.prove(taken, "127.0.0.2:4000", kLoopNow, kNow + window, account), V::Replayed);
    EXPECT_EQ(sessions.prove(taken, "127.0.0.2:4000", kLoopNow, kNow + window + 1, account), V::Stale)
        << "out of the window it is refused for time, so it need not be remembered longer";
    // An expired key proves nothing.
    EXPECT_EQ(sessions.prove(signedAt(kNow + 5, key), "127.0.0.1:4000", kLoopNow + ZServerSessions::kLifetime, kNow,
                             account),
              V::Wrong);
}

// The time stamp is a stranger's text until the MAC is checked, and the MAC
// is checked after it: whatever digits come, the proof is refused, never a
// throw that ends the service.
TEST(SessionProof, AnyTimeTextIsReadOrRefusedWithoutThrowing) {
    const struct {
        const wchar_t* text;
        bool taken;
        std::int64_t time;
    } kTimes[] = {{L"1700000000123456", true, 1700000000123456},
                  {L"0", true, 0},
                  {L"9223372036854775807", true, std::numeric_limits<std::int64_t>::max()},
                  {L"9223372036854775808", false, 0},
                  {L"9999999999999999999", false, 0},
                  {L"18446744073709551617", false, 0},
                  {L"00000000000000000001", false, 0},
                  {L"", false, 0},
                  {L"-5", false, 0},
                  {L"+5", false, 0},
                  {L" 5", false, 0},
                  {L"12a", false, 0}};
    for (const auto& t : kTimes) {
        std::int64_t time = -1;
        EXPECT_EQ(ZSessionProofReadTime(t.text, time), t.taken) << ZToUTF8(t.text);
        if (t.taken) {
            EXPECT_EQ(time, t.time) << ZToUTF8(t.text);
        }
    }

    ZServerSessions sessions;
    const std::string key = sessions.issue("ann@zandrel.net", kLoopNow);
    for (const wchar_t* time : {L"9999999999999999999", L"9223372036854775808", L"99999999999999999999"}) {
        ZHTTPHeaders r = registerFor(L"ann@zandrel.net");
        ZSessionProofSign(r, L"ann@zandrel.net", ZFromUTF8(key), kNow);
        r.set(kZSessionTimeHeader, time);
        std::string account;
        ZServerSessions::Verdict verdict = ZServerSessions::Verdict::Proven;
        EXPECT_NO_THROW(verdict = sessions.prove(r, "127.0.0.1:4000", kLoopNow, kNow, account)) << ZToUTF8(time);
        EXPECT_EQ(verdict, ZServerSessions::Verdict::Missing) << ZToUTF8(time);
        EXPECT_EQ(account, "");
    }
}

TEST(ServerReplayMemory, TellsResendsFromReplaysAndForgetsWhatTheWindowLeft) {
    ZServerReplayMemory memory(100, 10);
    using S = ZServerReplayMemory::Seen;
    EXPECT_EQ(memory.admit("mac1", "ann", "a:1", 100, 0), S::New);
    EXPECT_EQ(memory.admit("mac1", "ann", "a:1", 100, 50), S::Resent);
    EXPECT_EQ(memory.admit("mac1", "ann", "a:2", 100, 100), S::Replayed);
    EXPECT_EQ(memory.admit("mac2", "ann", "b:1", 200, 101), S::New);
    EXPECT_EQ(memory.size(), 1u) << "mac1's time is over";
    EXPECT_EQ(memory.admit("mac1", "ann", "a:2", 300, 101), S::New);
}

// Time stamps come within the window in any order, and MACs share their
// leading bytes as often as chance wills: each proof is forgotten at its
// own expiry and told apart by all its bytes.
TEST(ServerReplayMemory, ForgetsEachProofAtItsOwnExpiryWhateverTheOrderAndReadsWholeMACs) {
    ZServerReplayMemory memory(100, 10);
    using S = ZServerReplayMemory::Seen;
    std::string a(32, 'm');
    std::string b = a;
    b[31] = 'n';
    EXPECT_EQ(memory.admit(a, "ann", "a:1", 300, 0), S::New);
    EXPECT_EQ(memory.admit(b, "ann", "a:1", 100, 0), S::New) << "differs in its last byte only";
    EXPECT_EQ(memory.admit("late", "bob", "b:1", 200, 0), S::New);
    EXPECT_EQ(memory.admit("probe", "zed", "z:1", 1000, 0), S::New);
    EXPECT_EQ(memory.admit(b, "ann", "a:2", 100, 100), S::Replayed);
    const struct {
        std::int64_t now;
        std::size_t size;
    } sweeps[] = {{101, 3}, {200, 3}, {201, 2}, {300, 2}, {301, 1}};
    for (const auto& sweep : sweeps) {
        EXPECT_EQ(memory.admit("probe", "zed", "z:1", 1000, sweep.now), S::Resent);
        EXPECT_EQ(memory.size(), sweep.size) << "at " << sweep.now;
    }
    EXPECT_EQ(memory.admit(a, "ann", "a:2", 1000, 301), S::New) << "forgotten once its time is over";
}

TEST(ServerReplayMemory, IsBoundedInAllAndPerAccountAndFullRefusesOnlyAccountsAtTheirShare) {
    ZServerReplayMemory memory(8, 6);
    using S = ZServerReplayMemory::Seen;
    for (int i = 0; i < 6; ++i) EXPECT_EQ(memory.admit("ann" + std::to_string(i), "ann", "a:1", 1000 + i, 0), S::New);
    EXPECT_EQ(memory.admit("ann6", "ann", "a:1", 1000, 0), S::Full) << "one account's share";
    EXPECT_EQ(memory.admit("ann0", "ann", "b:1", 1000, 0), S::Replayed) << "a full account still remembers";
    for (int i = 0; i < 2; ++i) EXPECT_EQ(memory.admit("bob" + std::to_string(i), "bob", "c:1", 1000, 0), S::New);
    EXPECT_EQ(memory.size(), 8u);
    // Full, with two accounts in it a share is 4: ann is over it and
    // refused; each of bob's proofs takes the place of ann's earliest until
    // bob holds its share.
    EXPECT_EQ(memory.admit("ann6", "ann", "a:1", 1006, 0), S::Full) << "the whole memory";
    EXPECT_EQ(memory.admit("bob2", "bob", "c:1", 1000, 0), S::New);
    EXPECT_EQ(memory.admit("bob3", "bob", "c:1", 1000, 0), S::New);
    EXPECT_EQ(memory.admit("bob4", "bob", "c:1", 1000, 0), S::Full) << "bob holds its share now";
    EXPECT_EQ(memory.size(), 8u);
    for (int i = 0; i < 2; ++i)
        EXPECT_NE(memory.admit("ann" + std::to_string(i), "ann", "b:1", 1000 + i, 0), S::New)
            << "forgotten to make room, still not taken";
    EXPECT_EQ(memory.admit("ann2", "ann", "b:1", 1002, 0), S::Replayed);
    EXPECT_EQ(memory.admit("bob4", "bob", "d:1", 2000, 1006), S::New) << "room once the window has passed";
    EXPECT_EQ(memory.admit("ann6", "ann", "a:1", 2000, 1006), S::New);
}

// Accounts that each fill their part of the memory, as signed-in attackers
// would, do not keep another user's proofs out: a full memory refuses the
// accounts holding more than a fair share, and makes room for the others
// from the account holding the most, without forgetting a proof it may
// still be shown again.
TEST(ServerReplayMemory, AccountsThatFillItRefuseOnlyThemselvesAndALightAccountsProofIsStillTakenOnce) {
    const std::size_t capacity = ZServerSessions::kMaxProofs;
    const std::size_t perAccount = ZServerSessions::kMaxProofsPerAccount;
    ZServerReplayMemory memory(capacity, perAccount);
    using S = ZServerReplayMemory::Seen;
    const std::int64_t expiry = 1000000;
    std::vector<std::string> heavy;
    std::size_t taken = 0;
    for (int a = 0; taken < capacity; ++a) {
        heavy.push_back("heavy" + std::to_string(a));
        for (std::size_t i = 0; i < perAccount && taken < capacity; ++i, ++taken)
            ASSERT_EQ(memory.admit(heavy.back() + "/" + std::to_string(i), heavy.back(), "h:1",
                                   expiry + static_cast<std::int64_t>(i), 0),
                      S::New);
    }
    ASSERT_EQ(heavy.size(), 98u);
    ASSERT_EQ(memory.size(), capacity);
    // 97 accounts at their cap hold more than a share (capacity / 98); the
    // last one, which filled what was left, less.
    const std::string last = heavy.back();
    heavy.pop_back();
    for (const std::string& h : heavy)
        EXPECT_EQ(memory.admit(h + "/new", h, "h:1", expiry + 5000, 1), S::Full) << h;
    EXPECT_EQ(memory.admit(last + "/new", last, "h:1", expiry + 5000, 1), S::New) << "under its share";

    EXPECT_EQ(memory.admit("ann/1", "ann", "a:1", expiry, 1), S::New) << "a light account in a full memory";
    EXPECT_EQ(memory.admit("ann/1", "ann", "a:1", expiry, 2), S::Resent);
    EXPECT_EQ(memory.admit("ann/1", "ann", "x:1", expiry, 2), S::Replayed);
    // More users, one proof each: each is taken, and the memory holds no more.
    for (int u = 0; u < 1000; ++u) {
        const std::string user = "user" + std::to_string(u);
        ASSERT_EQ(memory.admit(user + "/1", user, "u:1", expiry, 3), S::New) << user;
    }
    EXPECT_EQ(memory.size(), capacity);
    EXPECT_EQ(memory.admit("ann/1", "ann", "x:1", expiry, 3), S::Replayed);
    EXPECT_EQ(memory.admit("user7/1", "user7", "x:1", expiry, 3), S::Replayed);
    // The proofs forgotten to make room were each heavy account's earliest:
    // shown again from anywhere, none is taken.
    for (const std::string& h : heavy)
        EXPECT_NE(memory.admit(h + "/0", h, "x:1", expiry, 4), S::New) << h;
    for (const std::string& h : heavy)
        EXPECT_EQ(memory.admit(h + "/new", h, "h:1", expiry + 5000, 4), S::Full) << h;
    // A light account is taken until it holds its share, then refused too.
    std::size_t ann = 1;
    while (memory.admit("ann/" + std::to_string(ann + 1), "ann", "a:1", expiry, 5) == S::New) ++ann;
    const std::size_t accounts = heavy.size() + 2 + 1000;
    EXPECT_GE(ann, capacity / accounts);
    EXPECT_LE(ann, capacity / accounts + 1);
    EXPECT_EQ(memory.size(), capacity);
}

// Whatever room it makes and whatever order proofs come and go in, the
// memory never takes a proof a second time while its time stamp is still
// inside the window, and never holds more than its room.
TEST(ServerReplayMemory, NeverTakesAProofTwiceInsideItsWindowWhateverRoomItMakes) {
    const std::size_t capacity = 64;
    ZServerReplayMemory memory(capacity, 16);
    using S = ZServerReplayMemory::Seen;
    std::mt19937 random(41);
    struct Proof {
        std::string mac;
        std::string account;
        std::int64_t expiry = 0;
        std::int64_t takenUntil = -1;
    };
    std::vector<Proof> proofs;
    std::int64_t now = 0;
    int taken = 0;
    int refused = 0;
    for (int step = 0; step < 100000; ++step) {
        now += static_cast<std::int64_t>(random() % 3);
        Proof* p = nullptr;
        if (proofs.empty() || random() % 3 != 0) {
            // A few accounts send most of the proofs.
            const unsigned pick = random() % 100;
            Proof fresh;
            fresh.account = "acct" + std::to_string(pick < 70 ? pick % 3 : pick % 20);
            fresh.mac = "mac" + std::to_string(proofs.size());
            fresh.expiry = now + static_cast<std::int64_t>(random() % 600);
            proofs.push_back(fresh);
            p = &proofs.back();
        } else {
            p = &proofs[proofs.size() - 1 - random() % std::min<std::size_t>(proofs.size(), 500)];
        }
        const S seen = memory.admit(p->mac, p->account, random() % 2 ? "a:1" : "b:1", p->expiry, now);
        if (seen == S::New) {
            ASSERT_LT(p->takenUntil, now) << p->mac << " taken again inside its window at " << now;
            p->takenUntil = p->expiry;
            ++taken;
        }
        if (seen == S::Full) ++refused;
        ASSERT_LE(memory.size(), capacity);
    }
    // The memory was full often enough to make room, and took most proofs.
    EXPECT_GT(refused, 1000);
    EXPECT_GT(taken, 10000);
}

