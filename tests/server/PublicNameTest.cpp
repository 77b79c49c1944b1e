// A service deployed with a certificate that names a host, not an address:
// with --public-name the sign-in answer sends the client to the log and
// upgrade hosts by that name, and a client that checks the name against the
// certificate reaches all three TLS hosts.
#include <gtest/gtest.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "ZPortable_Text.h"
#include "ZServerTestSupport.h"
#include "ZTestTLS.h"

using namespace servertest;

namespace {

// One exchange as the client makes it: the host text's name is resolved,
// and the TLS handshake checks the certificate against that same name.
// Empty when the name did not verify or no whole answer came.
std::string exchange(const std::string& hostText, const std::string& caFile, const std::string& bytes) {
    const std::size_t colon = hostText.rfind(':');
    if (colon == std::string::npos) return std::string();
    const std::string name = hostText.substr(0, colon);
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(name.c_str(), hostText.substr(colon + 1).c_str(), &hints, &found) != 0) return std::string();
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool connected = connect(fd, found->ai_addr, found->ai_addrlen) == 0;
    freeaddrinfo(found);
    std::string answer;
    if (connected) {
        auto tls = zantest::TLSEnd::client(fd, caFile, name);
        if (tls->handshake(kPatienceMs) && tls->write(bytes, kPatienceMs)) {
            while (tls->read(answer, kPatienceMs) > 0) {
                ZHTTPHeaders whole;
                if (whole.deserialize(answer) > 0) break;
            }
        }
    }
    ::close(fd);
    return answer;
}

ZHTTPHeaders parsed(const std::string& bytes) {
    ZHTTPHeaders h;
    h.deserialize(bytes);
    return h;
}

}  // namespace

TEST(PublicName, ACertificateNamingOnlyTheHostServesSignInLogUploadAndUpgrade) {
    ZTempDir dir;
    zantest::CertificateSpec spec;
    spec.host = "localhost";
    zantest::TLSFiles files;
    ASSERT_TRUE(zantest::makeCertificate(dir.file("tls"), spec, files));
    const std::string upgrade = "zandrel-765.bin";
    const std::string body(70000, 'u');
    std::filesystem::create_directories(dir.file("data") + "/upgrades");
    ZTestWriteFile(dir.file("data") + "/upgrades/" + upgrade, body);
    ServerProcess server(dir.file("data"), {"--tls-cert", files.cert, "--tls-key", files.key, "--public-name",
                                            "localhost", "--upgrade-file", upgrade, "--upgrade-version", "765"});
    ASSERT_TRUE(server.start());

    // The client is told the authentication host by name.
    const std::string auth = "localhost:" + std::to_string(server.port(0));
    const ZHTTPHeaders signedIn = parsed(exchange(
        auth, files.ca, "AUTHENTICATE / HTTP/1.1\r\nFrom: tess\r\nPassword: pw\r\nEmail: t@example.org\r\nVersion: 764\r\n\r\n"));
    ASSERT_EQ(signedIn.getResponse(), 200);
    const std::string logHost = ZToUTF8(signedIn.get(L"Logfile-Host"));
    EXPECT_EQ(logHost, "localhost:" + std::to_string(server.port(8)));
    const std::string url = ZToUTF8(signedIn.get(L"Upgrade-URL"));
    EXPECT_EQ(url, "http://localhost:" + std::to_string(server.port(9)) + "/" + upgrade);
    // The UDP hosts keep the address.
    EXPECT_EQ(ZToUTF8(signedIn.get(L"TURN-Host")), "127.0.0.1:" + std::to_string(server.port(7)));

    ZHTTPHeaders log(L"LOGFILE");
    log.set(L"From", L"tess@zandrel.net");
    log.set(L"Session-Key", signedIn.get(L"Session-Key"));
    log.set(L"Filename", L"zandrel_261211_120000_clean.log");
    log.addContent("a log line\n");
    EXPECT_EQ(parsed(exchange(logHost, files.ca, log.serialize())).getResponse(), 200);

    const std::string rest = url.substr(std::string("http://").size());
    const std::string upgradeHost = rest.substr(0, rest.find('/'));
    const ZHTTPHeaders got = parsed(exchange(
        upgradeHost, files.ca, "GET " + rest.substr(rest.find('/')) + " HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    EXPECT_EQ(got.getResponse(), 200);
    ASSERT_EQ(got.getContentCount(), 1);
    EXPECT_TRUE(got.getContent(0) == body);

    // The client does check the name: the address itself is not what the
    // certificate names.
    EXPECT_TRUE(exchange("127.0.0.1:" + std::to_string(server.port(8)), files.ca, log.serialize()).empty());
}

TEST(PublicName, RefusesATextThatIsNoHostName) {
    ZTempDir dir;
    for (const char* bad : {"zandrel.example.org:443", "a b", "x/y"}) {
        std::string output;
        EXPECT_EQ(runServerProgram({"--data", dir.file("d"), "--insecure-plain-http", "--public-name", bad}, output), 1)
            << bad;
        EXPECT_NE(output.find("--public-name needs a host name"), std::string::npos) << output;
    }
}
