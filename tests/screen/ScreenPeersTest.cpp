// Two headless peers signed in to the real zandrel-server: one shows its
// desktop, the other's picture of it converges, and closing the viewer
// ends the share on the sharer's side.
#include <gtest/gtest.h>

#include <memory>

#include "ZPeerProcesses.h"
#include "ZScreenTestSupport.h"
#include "ZUtil_File.h"

using peertest::Peer;
using peertest::Server;
using peertest::serverProgram;
using peertest::nowMs;
using screentest::ColourWindow;
using screentest::grabRGB;

namespace {

// Patience for each sign-in wait, three times kConnectPatience. Both are passed straight to
// Peer::waitFor, so they use its unit, the same scale as the 5000000 and 2000000 given to it
// further down. They are not the milliseconds that nowMs measures.
constexpr std::int64_t kSignInPatience = 30000000;
constexpr std::int64_t kConnectPatience = 10000000;

// Each test gets a fresh temporary folder and its own server process, whose data sits in the
// folder's "service" entry. The members are destroyed in reverse order, so the server goes before
// the folder it lives in.
class ScreenPeers : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal assertion here ends SetUp, and Google Test then skips the test body, so no peer
        // ever tries to sign in against a server that is missing or did not start.
        ASSERT_FALSE(serverProgram().empty()) << "zandrel-server is not built";
        server = std::make_unique<Server>(dir.file("service"));
        ASSERT_TRUE(server->start());
    }

    // Each peer runs in a folder named after it and signs in at the server's first host. It uses
    // that name, the fixed password and an email; the sign-in tests show that a first sign-in with
    // an email makes the account.
    std::unique_ptr<Peer> startPeer(const std::string& name) {
        return std::make_unique<Peer>(
            dir.file(name), std::vector<std::string>{"-auth", ZToUTF8(server->host(0)), "-user", name, "-password",
                                                     "secret", "-email", name + "@example.org", "-upnp",
                                                     "http://127.0.0.1:1/rootDesc.xml", "-log", "r"});
    }

    // Waits for the AUTHENTICATED line, then for SIPSTATUS Online, each with the full sign-in
    // patience. It returns the rest of the first line, which the test uses as the peer's GUID, or
    // an empty string if either line never came.
    static std::string online(Peer& peer) {
        const std::string line = peer.waitFor("AUTHENTICATED ", kSignInPatience);
        if (line.empty() || peer.waitFor("SIPSTATUS Online", kSignInPatience).empty()) return std::string();
        return line.substr(std::string("AUTHENTICATED ").size());
    }

    ZTempDir dir;
    std::unique_ptr<Server> server;
};

// Whether the dumped picture shows the screen inside every rectangle, in
// 4-bit grey (n * 17) as the sharer sends it by default.
bool showsScreen(const std::string& png, const std::vector<ZRect>& rects, std::string& why) {
    ZImageFormat format;
    std::string shown;
    // Any early failure fills why and returns false. This includes bytes that do not load as a
    // picture, and, further down, a picture whose size differs from the live screen's.
    if (!ZImageLoad(reinterpret_cast<const unsigned char*>(png.data()), static_cast<int>(png.size()), format, shown)) {
        why = "no picture";
        return false;
    }
    ZImageFormat screenFormat;
    // The live screen is grabbed at check time, so the test's windows must still be shown while
    // the loop compares.
    std::string screen = grabRGB(screenFormat);
    if (format.width != screenFormat.width || format.height != screenFormat.height) {
        why = "picture of another size";
        return false;
    }
    // Swaps the first and third byte of every three-byte pixel so the buffer matches the ZIT_BGR24
    // format declared to ZImageConvert below. The i + 2 guard stops before any trailing partial
    // pixel.
    for (std::size_t i = 0; i + 2 < screen.size(); i += 3) std::swap(screen[i], screen[i + 2]);
    for (const ZRect& r : rects) {
        std::string grey, expected, got;
        // Each rectangle is cut from the screen and reduced to GRAY4. It is then widened back to
        // RGB24 and compared byte for byte with the same rectangle cropped from the viewer's
        // picture. This checks the 4-bit round trip, not the full colours.
        ZImageConvert(ZImageFormat{ZIT_BGR24, screenFormat.width, screenFormat.height},
                      reinterpret_cast<const unsigned char*>(screen.data()), r, ZIT_GRAY4, grey);
        // The grey cut has the rectangle's own size: for {0, 700, 180, 860} that is 180 by 160.
        ZImageConvert(ZImageFormat{ZIT_GRAY4, r.right - r.left, r.bottom - r.top},
                      reinterpret_cast<const unsigned char*>(grey.data()), ZIT_RGB24, expected);
        ZImageCrop(format, reinterpret_cast<const unsigned char*>(shown.data()), r, got);
        if (got != expected) {
            why = "differs in " + r.serialize();
            return false;
        }
    }
    return true;
}

}  // namespace

TEST_F(ScreenPeers, ViewerSeesTheSharersDesktopAndClosingEndsTheShare) {
    ZREQUIRE_DISPLAY();
    auto alice = startPeer("alice");
    const std::string aliceGUID = online(*alice);
    ASSERT_FALSE(aliceGUID.empty()) << alice->log();
    auto bob = startPeer("bob");
    const std::string bobGUID = online(*bob);
    ASSERT_FALSE(bobGUID.empty()) << bob->log();
    alice->command("addbuddy " + bobGUID);
    // The share is only asked for once both sides have logged that the capture service's command
    // queue opened.
    ASSERT_FALSE(alice->waitFor("POST ZVideoCaptureService_commandQueue OPEN ", kConnectPatience).empty());
    ASSERT_FALSE(bob->waitFor("POST ZVideoCaptureService_commandQueue OPEN ", kConnectPatience).empty());

    // This window starts 60 pixels left of the screen edge: x from -60 to 180 and y from 700 to
    // 860. Only its visible part, {0, 700, 180, 860}, is compared. The second window fills {400,
    // 300, 600, 450} exactly.
    ColourWindow offScreen(-60, 700, 240, 160, 0x2266AA, 0xEE8800);
    ColourWindow inside(400, 300, 200, 150, 0x11CC55, 0x881199);
    const std::vector<ZRect> rects = {{0, 700, 180, 860}, {400, 300, 600, 450}};

    // Timing starts before the share command, so the printed time covers setting up the stream as
    // well as the picture.
    const std::int64_t start = nowMs();
    alice->command("showscreen " + bobGUID);
    ASSERT_FALSE(bob->waitFor("SHARESCREEN " + aliceGUID, kConnectPatience).empty()) << bob->log();
    const std::string dump = dir.file("bob") + "/viewer.png";
    std::string why;
    bool converged = false;
    // A fast run converges in about a second.
    while (!converged && nowMs() - start < 10000 * peertest::kSlowBuildFactor) {
        bob->command("dumpimage " + aliceGUID + "_Screen_Image viewer.png");
        if (bob->waitFor("DUMPED ", 5000000).find(" 1") != std::string::npos)
            converged = showsScreen(ZTestReadFile(dump), rects, why);
        if (!converged) ZThreadSleep(100000);
    }
    const std::int64_t elapsed = nowMs() - start;
    ASSERT_TRUE(converged) << why << "\n" << bob->log();
    std::printf("picture equal on the viewer after %lld ms\n", static_cast<long long>(elapsed));

    // Bob closes his receiving side. Alice's sendStreamActive value is then polled up to 50 times,
    // with a sleep between tries, until it reads exactly 0.
    bob->command("post ZScreenService_commandQueue CLOSERECV Buddy-GUID=" + aliceGUID);
    bool ended = false;
    for (int i = 0; i < 50 && !ended; ++i) {
        alice->command("get ZScreenService_sendStreamActive");
        ended = alice->waitFor("VALUE ZScreenService_sendStreamActive", 2000000) ==
                "VALUE ZScreenService_sendStreamActive 0";
        if (!ended) ZThreadSleep(100000);
    }
    EXPECT_TRUE(ended) << alice->log();
    // The sharer must also log the close by naming the viewer's GUID.
    EXPECT_NE(alice->log().find("Closing send stream to '" + bobGUID + "'"), std::string::npos);
}
