// The session-key proof: its bytes, the window and the replay memory, with
// times of the test's choosing.
#include <gtest/gtest.h>

#include <limits>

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
    EXPECT_EQ(sessions.prove(taken, "127.0.0.1:4000", kLoopNow, kNow + 1000000, account), V::Proven)
        << "the client's own resend from its address";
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

TEST(ServerReplayMemory, IsBoundedInAllAndPerAccountAndRefusesRatherThanForgets) {
    ZServerReplayMemory memory(8, 3);
    using S = ZServerReplayMemory::Seen;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(memory.admit("ann" + std::to_string(i), "ann", "a:1", 1000, 0), S::New);
    EXPECT_EQ(memory.admit("ann3", "ann", "a:1", 1000, 0), S::Full) << "one account's share";
    EXPECT_EQ(memory.admit("ann0", "ann", "b:1", 1000, 0), S::Replayed) << "a full account still remembers";
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(memory.admit("u" + std::to_string(i), "u" + std::to_string(i), "c:1", 1000 + i, 0), S::New);
    EXPECT_EQ(memory.admit("bob0", "bob", "d:1", 1000, 0), S::Full) << "the whole memory";
    EXPECT_EQ(memory.size(), 8u);
    EXPECT_EQ(memory.admit("bob0", "bob", "d:1", 2000, 1001), S::New) << "room once the window has passed";
    EXPECT_EQ(memory.admit("ann3", "ann", "a:1", 2000, 1001), S::New);
}
