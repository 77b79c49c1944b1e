// The zandrel program against the real zandrel-server, its windows read
// from the X server: signing out and in again brings the buddy list back as
// the first sign-in did.
#include "ZDesktopTest.h"

#include <X11/extensions/XTest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <regex>

#include "ZNonPortable.h"
#include "ZPeerProcesses.h"
#include "ZPortable.h"
#include "ZTestSupport.h"
#include "ZTestTLS.h"

using namespace peertest;

namespace {

constexpr std::int64_t kPatience = 30000000;
constexpr int kWindowPatienceMs = 15000;
const char kLoginTitle[] = "Sign in (test)";
const char kBuddyListTitle[] = "Buddies (test)";

// The default skin's "Sign out" command: the test's buddy list signs out the
// way the user's does.
std::string signOutCommand() {
    const std::string skin = ZTestReadFile(
        (std::filesystem::path(ZAN_TEST_DATA).parent_path().parent_path() / "skin" / "template.xml").string());
    std::smatch found;
    if (!std::regex_search(skin, found, std::regex("command=\"(\\(/system\\?signout[^\"]*)\"[^>]*>Sign out<")))
        return "";
    return found[1];
}

// Two windows, each one button as large as the window: the sign-in window
// signs in with the password the test gives, the buddy list signs out.
std::string testSkin(const std::string& password, const std::string& signOut) {
    auto window = [](const std::string& id, const std::string& title, int x, const std::string& command,
                     const std::string& label) {
        return "  <Window id=\"" + id + "\" title=\"" + title + "\" hidden=\"true\" x=\"" + std::to_string(x) +
               "\" y=\"100\" width=\"200\" height=\"80\" onopen=\"(fadein+duration=200)\" "
               "onclose=\"(fadeout+duration=200)\">\n"
               "    <Gradient from=\"#2D5A93FF\" to=\"#2D5A93FF\"><Button font=\"13,b,#FFFFFF,DejaVu Sans\" "
               "mouseoverfont=\"13,b,#FFFFFF,DejaVu Sans\" command=\"" +
               command + "\">" + label + "</Button></Gradient>\n  </Window>\n";
    };
    return "<skin>\n" +
           window("login", kLoginTitle, 100,
                  "(/system?set+name=Local_Password+value=" + password + ";/account?login)", "Sign in") +
           window("buddylist", kBuddyListTitle, 500, signOut, "Sign out") + "</skin>\n";
}

std::string windowName(Display* d, Window w) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::string name;
    if (XGetWindowProperty(d, w, XInternAtom(d, "_NET_WM_NAME", False), 0, 256, False,
                           XInternAtom(d, "UTF8_STRING", False), &type, &format, &count, &after, &data) == Success &&
        data) {
        name.assign(reinterpret_cast<char*>(data), count);
        XFree(data);
    }
    return name;
}

// The window with the title anywhere below the root (a window manager
// frames it), or 0.
Window findWindow(Display* d, Window from, const std::string& title) {
    if (windowName(d, from) == title) return from;
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(d, from, &root, &parent, &children, &count)) return 0;
    Window found = 0;
    for (unsigned i = 0; i < count && !found; ++i) found = findWindow(d, children[i], title);
    if (children) XFree(children);
    return found;
}

// Whether the program's window with the title is on the screen, as the X
// server says.
bool shown(const std::string& title) {
    Display* d = _ZX11Display();
    const Window w = findWindow(d, DefaultRootWindow(d), title);
    return w && ZIsViewable(w);
}

bool waitUntil(const std::function<bool()>& condition, int patienceMs) {
    const std::int64_t end = nowMs() + patienceMs;
    while (!condition()) {
        if (nowMs() > end) return false;
        ZThreadSleep(20000);
    }
    return true;
}

void clickMiddleOf(const std::string& title) {
    Display* d = _ZX11Display();
    const Window w = findWindow(d, DefaultRootWindow(d), title);
    XWindowAttributes a{};
    XGetWindowAttributes(d, w, &a);
    Window child = 0;
    int x = 0, y = 0;
    XTranslateCoordinates(d, w, DefaultRootWindow(d), a.width / 2, a.height / 2, &x, &y, &child);
    XTestFakeMotionEvent(d, DefaultScreen(d), x, y, 0);
    XTestFakeButtonEvent(d, 1, True, 0);
    XTestFakeButtonEvent(d, 1, False, 0);
    XFlush(d);
}

int occurrences(const std::string& text, const std::string& part) {
    int n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

}  // namespace

TEST(ClientSignOut, AfterSigningOutAndInAgainTheBuddyListShowsAsAfterTheFirstSignIn) {
    ZREQUIRE_DISPLAY();
    ASSERT_FALSE(serverProgram().empty()) << "zandrel-server is not built";
    ASSERT_FALSE(clientProgram().empty()) << "zandrel is not built";
    const std::string signOut = signOutCommand();
    ASSERT_FALSE(signOut.empty()) << "the default skin has no \"Sign out\" button";
    ZTempDir dir;
    Server server(dir.file("service"));
    ASSERT_TRUE(server.start());
    const std::string auth = ZToUTF8(server.host(0));
    const std::string password = "pw-ann-5512";
    {
        // The account, and the settings that hold it, come from a headless peer.
        Peer peer(dir.file("ann"), {"-auth", auth, "-user", "ann", "-password", password, "-email",
                                    "ann@example.org", "-upnp", "http://127.0.0.1:1/rootDesc.xml"});
        ASSERT_FALSE(peer.waitFor("SIPSTATUS Online", kPatience).empty()) << peer.output();
        peer.command("quit");
        ASSERT_FALSE(peer.waitFor("BYE", kPatience).empty()) << peer.output();
        ASSERT_TRUE(peer.waitForEnd(5000000));
    }
    const std::string settings = dir.file("ann") + "/settings.ini";
    ZTestWriteFile(settings, "TLS_CA_File: " + zantest::testCertificate().ca + "\nFirst_Run_Complete: 1\n" +
                                 ZTestReadFile(settings));
    ZTestWriteFile(dir.file("ann") + "/template.xml", testSkin(password, signOut));
    Peer client(dir.file("ann"), {"-host", auth, "-log", "c"}, clientProgram());

    // The stored account signs in at once and the buddy list shows.
    ASSERT_TRUE(waitUntil([] { return shown(kBuddyListTitle); }, kWindowPatienceMs)) << client.log();
    ASSERT_TRUE(client.waitForLog("[Connecting...] Changing state to 'Online'", kPatience)) << client.log();

    // "Sign out": the sign-in window replaces the buddy list.
    clickMiddleOf(kBuddyListTitle);
    ASSERT_TRUE(waitUntil([] { return shown(kLoginTitle) && !shown(kBuddyListTitle); }, kWindowPatienceMs))
        << client.log();
    ASSERT_TRUE(client.waitForLog("[Disconnecting...] Changing state to 'Offline'", kPatience)) << client.log();

    // Signing in again shows the buddy list again.
    clickMiddleOf(kLoginTitle);
    ASSERT_TRUE(waitUntil(
        [&] { return occurrences(client.log(), "[Connecting...] Changing state to 'Online'") == 2; }, 30000))
        << client.log();
    EXPECT_TRUE(waitUntil([] { return shown(kBuddyListTitle) && !shown(kLoginTitle); }, kWindowPatienceMs))
        << "the buddy list stayed hidden after signing in again";
    EXPECT_TRUE(client.terminate(10000000));
}
