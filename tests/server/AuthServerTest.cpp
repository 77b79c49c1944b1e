// The authentication server, driven through the real process on loopback.
#include <gtest/gtest.h>

#include "ZPortable_Parse.h"
#include "ZPortable_Text.h"
#include "ZServerTestSupport.h"

using namespace servertest;

namespace {

// The header names a successful answer carries, and nothing else.
const std::vector<std::wstring> kHostHeaders = {L"", L"Logfile-Host", L"SIP-Host-List", L"STUN-Host-List",
                                                L"Service-Time", L"Session-Key", L"TURN-Host"};

// Skips the status line and puts an empty name in its place. It then takes the text before ':' on
// each line until the blank line that ends the headers. For example "HTTP/1.1 200 OK\r\nTURN-Host:
// a\r\n\r\n" gives {L"", L"TURN-Host"}.
std::vector<std::wstring> headerNames(const ZHTTPHeaders& h) {
    std::vector<std::wstring> names;
    std::string text = h.serialize();
    std::size_t line = text.find("\r\n") + 2;
    names.push_back(L"");
    while (line < text.size()) {
        const std::size_t end = text.find("\r\n", line);
        // An empty line (end == line) marks the end of the headers; the loop also stops when no
        // further line end is found.
        if (end == line || end == std::string::npos) break;
        names.push_back(ZFromUTF8(text.substr(line, text.find(':', line) - line)));
        line = end + 2;
    }
    return names;
}

// Each test gets a temporary folder and a server whose data folder is "data" inside it, started in
// SetUp. dir is declared before server, so it exists when the server's path is built from it.
class AuthServer : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(server.start()); }
    ZTempDir dir;
    ServerProcess server{dir.file("data")};
};

}  // namespace

// A first sign-in that carries an email creates the account. The answer's User-GUID is the name
// followed by @zandrel.net.
TEST_F(AuthServer, CreatesAnAccountForANewNameWithAnEmailAndReturnsItsUserGUID) {
    const ZHTTPHeaders answer = authenticate(server.port(0), L"alice", L"pw1", L"alice@example.org");
    ASSERT_EQ(answer.getResponse(), 200) << answer.getDebugText();
    EXPECT_EQ(answer.get(L"User-GUID"), L"alice@zandrel.net");
}

TEST_F(AuthServer, SignsInWithTheRightPasswordAndListsExactlyTheHostHeaders) {
    ASSERT_EQ(authenticate(server.port(0), L"bob", L"right", L"bob@example.org").getResponse(), 200);
    const ZHTTPHeaders answer = authenticate(server.port(0), L"bob@zandrel.net", L"right");
    ASSERT_EQ(answer.getResponse(), 200) << answer.getDebugText();
    // Comparing whole vectors checks the order of the headers as well as their names, so one extra
    // or missing header also fails.
    EXPECT_EQ(headerNames(answer), kHostHeaders);
    // Builds the expected loopback address for a port offset. The answer must name offsets 1 to 4
    // as STUN, 5 and 6 as SIP, 7 as TURN and 8 as the log host.
    const auto host = [this](int offset) { return L"127.0.0.1:" + ZToString(server.port(offset)); };
    EXPECT_EQ(answer.get(L"STUN-Host-List"), host(1) + L", " + host(2) + L", " + host(3) + L", " + host(4));
    EXPECT_EQ(answer.get(L"SIP-Host-List"), host(5) + L", " + host(6));
    EXPECT_EQ(answer.get(L"TURN-Host"), host(7));
    EXPECT_EQ(answer.get(L"Logfile-Host"), host(8));
    std::list<std::wstring> stun;
    ZParseList(stun, answer.get(L"STUN-Host-List"));
    EXPECT_GE(stun.size(), 4u);
    // A fresh key of 128 bits for every sign-in.
    const std::wstring key = answer.get(L"Session-Key");
    // 32 hex digits at 4 bits each make 128 bits.
    EXPECT_EQ(key.size(), 32u);
    EXPECT_EQ(key.find_first_not_of(L"0123456789abcdef"), std::wstring::npos) << ZToUTF8(key);
    // A second sign-in with the same password must get a different key.
    EXPECT_NE(authenticate(server.port(0), L"bob@zandrel.net", L"right").get(L"Session-Key"), key);
}

// Carol's account is made first, so the case that reuses "carol" with an email tries a taken name.
TEST_F(AuthServer, RefusesAWrongPasswordAnUnknownAccountAndATakenName) {
    ASSERT_EQ(authenticate(server.port(0), L"carol", L"right", L"c@example.org").getResponse(), 200);
    struct Case {
        const wchar_t* from;
        const wchar_t* password;
        const wchar_t* email;
    };
    const Case cases[] = {
        {L"carol@zandrel.net", L"wrong", L""},
        {L"carol@zandrel.net", L"", L""},
        {L"nobody@zandrel.net", L"right", L""},
        {L"carol@elsewhere.org", L"right", L""},
        {L"carol", L"right", L"c@example.org"},
        {L"dave", L"pw", L""},
        {L"dave", L"", L"d@example.org"},
        {L"", L"pw", L"x@example.org"},
        {L"bad name", L"pw", L"x@example.org"},
    };
    // Each case must get an answer (0 counts as none), never 200, and never a host list.
    for (const Case& c : cases) {
        const ZHTTPHeaders answer = authenticate(server.port(0), c.from, c.password, c.email);
        EXPECT_NE(answer.getResponse(), 200) << ZToUTF8(c.from) << " / " << ZToUTF8(c.password);
        EXPECT_NE(answer.getResponse(), 0) << "no answer for " << ZToUTF8(c.from);
        EXPECT_FALSE(answer.isSet(L"STUN-Host-List"));
    }
}

// The account must survive the process being stopped and started on the same data folder, and the
// wrong password must still fail. stop() must return 0.
TEST_F(AuthServer, KeepsTheAccountOverARestart) {
    ASSERT_EQ(authenticate(server.port(0), L"erin", L"pw", L"e@example.org").getResponse(), 200);
    ASSERT_EQ(server.stop(), 0);
    ASSERT_TRUE(server.start());
    EXPECT_EQ(authenticate(server.port(0), L"erin@zandrel.net", L"pw").getResponse(), 200);
    EXPECT_NE(authenticate(server.port(0), L"erin@zandrel.net", L"px").getResponse(), 200);
}

// After a clean stop, the database, its write-ahead log and the server log are searched for the
// password's UTF-8 bytes. The password is long and distinct, so a match cannot happen by chance.
TEST_F(AuthServer, NeverStoresOrLogsThePasswordInClear) {
    const std::wstring password = L"Very-Distinct-Passphrase-7731";
    ASSERT_EQ(authenticate(server.port(0), L"frank", password, L"f@example.org").getResponse(), 200);
    ASSERT_EQ(server.stop(), 0);
    const std::string clear = ZToUTF8(password);
    for (const char* file : {"/zandrel.db", "/zandrel.db-wal"})
        EXPECT_EQ(ZTestReadFile(server.dataFolder() + file).find(clear), std::string::npos) << file;
    EXPECT_EQ(server.log().find(clear), std::string::npos);
}

TEST_F(AuthServer, ClosesTheConnectionRightAfterTheAnswer) {
    TCPClient c(server.port(0));
    c.send(request(L"AUTHENTICATE", {{L"From", L"gina"}, {L"Password", L"pw"}, {L"Email", L"g@example.org"}}));
    const std::string all = c.readToClose();
    ZHTTPHeaders answer;
    // deserialize must use every byte read before the close, so nothing follows the answer.
    EXPECT_EQ(answer.deserialize(all), static_cast<int>(all.size()));
    EXPECT_EQ(answer.getResponse(), 200);
}

TEST_F(AuthServer, AnswersAnotherMethodWithAnErrorAndCloses) {
    TCPClient c(server.port(0));
    c.send(request(L"REGISTER", {{L"From", L"x"}}));
    ZHTTPHeaders answer;
    ASSERT_TRUE(c.receive(answer));
    EXPECT_EQ(answer.getResponse(), 405);
    EXPECT_TRUE(c.closedByPeer());
}

// The fixture's server is stopped before a second one starts on its own data folder with upgrade
// options.
TEST_F(AuthServer, OffersTheUpgradeOnlyToOlderClients) {
    ASSERT_EQ(server.stop(), 0);
    ServerProcess offering(dir.file("data2"), {"--upgrade-file", "zandrel-765.bin", "--upgrade-name", "Zandrel 765",
                                              "--upgrade-priority", "critical", "--upgrade-version", "765"});
    ASSERT_TRUE(offering.start());
    // A client at version 764 gets the Upgrade-URL on the loopback host at offset 9, plus the name
    // and priority.
    const ZHTTPHeaders old = authenticate(offering.port(0), L"hank", L"pw", L"h@example.org", L"764");
    ASSERT_EQ(old.getResponse(), 200);
    EXPECT_EQ(old.get(L"Upgrade-URL"),
              L"http://127.0.0.1:" + ZToString(offering.port(9)) + L"/zandrel-765.bin");
    EXPECT_EQ(old.get(L"Upgrade-Name"), L"Zandrel 765");
    EXPECT_EQ(old.get(L"Upgrade-Priority"), L"critical");
    // A client already at version 765 gets no Upgrade-URL.
    const ZHTTPHeaders current = authenticate(offering.port(0), L"hank@zandrel.net", L"pw", L"", L"765");
    ASSERT_EQ(current.getResponse(), 200);
    EXPECT_FALSE(current.isSet(L"Upgrade-URL"));
}

// Four wrong passwords followed by a success do not lock the account. Five wrong passwords in a
// row make even the right one get 429, while another account ("jo") still signs in normally.
TEST_F(AuthServer, RefusesEveryAttemptForAMinuteAfterFiveWrongPasswordsInARow) {
    ASSERT_EQ(authenticate(server.port(0), L"ida", L"right", L"i@example.org").getResponse(), 200);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(authenticate(server.port(0), L"ida@zandrel.net", L"wrong").getResponse(), 403);
    // A success in between starts the count again.
    EXPECT_EQ(authenticate(server.port(0), L"ida@zandrel.net", L"right").getResponse(), 200);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(authenticate(server.port(0), L"ida@zandrel.net", L"wrong").getResponse(), 403);
    EXPECT_EQ(authenticate(server.port(0), L"ida@zandrel.net", L"right").getResponse(), 429);
    ASSERT_EQ(authenticate(server.port(0), L"jo", L"pw", L"j@example.org").getResponse(), 200);
    EXPECT_EQ(authenticate(server.port(0), L"jo@zandrel.net", L"pw").getResponse(), 200);
}
