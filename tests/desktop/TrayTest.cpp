/*
 * Tests the tray icon, its tooltip and balloons, and the popup menu against a live X server. XTest
 * fakes pointer and key events, and the results are read back from window attributes, the popups'
 * rows and captured pixels. Most tests open an icon beside a ZTestTray and pump the UI loop until
 * the icon has docked before they drive it. The placement and access-key helpers are checked
 * against hand-worked rectangles and strings, with no window needed. Menu tests call ZMenuExecute
 * from a timer inside the UI loop, while a second timer acts on the menu once it is open.
 */
#include "ZDesktopTest.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "../../libzan/src/ZNonPortable_TrayRecord.h"
#include "../platform/ZPlatformTestSupport.h"
#include "ZNonPortable.h"
#include "ZNonPortable_Tray.h"
#include "ZPortable_Text.h"
#include "ZTestSupport.h"

namespace {

// Turns each listener callback into a short word, in call order, so a test can compare the whole
// sequence at once; a balloon click carries its id, as in "bubble 7".
struct ZIconEvents : IZIconListener {
    std::vector<std::string> events;
    void onLButtonDown(ZIcon*) override { events.push_back("ldown"); }
    void onLButtonDblClk(ZIcon*) override { events.push_back("ldbl"); }
    void onRButtonDown(ZIcon*) override { events.push_back("rdown"); }
    void onBubbleClick(ZIcon*, int id) override { events.push_back("bubble " + std::to_string(id)); }
};

// Moves the pointer, then presses and releases the button; 1 is the left button and 3 the right.
// XFlush sends the events at once instead of leaving them buffered.
void click(int x, int y, unsigned button = 1) {
    Display* d = _ZX11Display();
    XTestFakeMotionEvent(d, DefaultScreen(d), x, y, 0);
    XTestFakeButtonEvent(d, button, True, 0);
    XTestFakeButtonEvent(d, button, False, 0);
    XFlush(d);
}

// Translating the window's own (0, 0) into root coordinates gives its top-left corner on the
// screen, whatever window manager frame or tray embedding holds it.
void rootPosition(Window w, int& x, int& y) {
    Window child;
    XTranslateCoordinates(_ZX11Display(), w, DefaultRootWindow(_ZX11Display()), 0, 0, &x, &y, &child);
}

// The middle of a window, in screen pixels.
void middleOf(Window w, int& x, int& y) {
    // Value-initialized, so if the query fails, width and height stay 0 and the result is just the
    // window's corner.
    XWindowAttributes a{};
    XGetWindowAttributes(_ZX11Display(), w, &a);
    rootPosition(w, x, y);
    x += a.width / 2;
    y += a.height / 2;
}

}  // namespace

TEST(ZIcon, DocksInTheTrayShowsTheTooltipsFirst62CharactersAndReportsClicks) {
    ZREQUIRE_DISPLAY();
    ZTestTray tray;
    ZIconEvents listener;
    ZLogCapture log;
    ZIcon* icon = ZIconOpen(&listener);
    // Opening the icon next to a working tray logs nothing at all.
    EXPECT_TRUE(log.lines().empty());
    // Waits until both sides agree: the icon believes it is docked, and the tray reports holding
    // its window.
    ASSERT_TRUE(ZPumpUntil([&] { return icon->docked && tray.holds(icon->window); }));
    int iconX = 0, iconY = 0;
    middleOf(icon->window, iconX, iconY);

    const std::wstring text = L"0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-0123456789abcdefg";
    // Guards the literal itself, so the 62-character cut checked below really removes 18
    // characters.
    ASSERT_EQ(text.size(), 80u);
    const int before = icon->updates;
    ZIconSetText(icon, text);
    // Setting the same text a second time must not count as another update.
    ZIconSetText(icon, text);
    EXPECT_EQ(icon->updates, before + 1) << "the same tooltip twice is one change";
    // Enter the icon from outside (an earlier test may have left the pointer on it).
    XTestFakeMotionEvent(_ZX11Display(), 0, 5, 5, 0);
    // Moving from (5, 5) onto the icon's middle makes the pointer enter it, which shows the
    // tooltip.
    XTestFakeMotionEvent(_ZX11Display(), 0, iconX, iconY, 0);
    ASSERT_TRUE(ZPumpUntil([&] { return icon->tooltip && ZIsViewable(icon->tooltip->window); }));
    ASSERT_EQ(icon->tooltip->lines.size(), 1u);
    EXPECT_EQ(icon->tooltip->lines[0], text.substr(0, 62));

    const int states = icon->updates;
    // A newly opened icon is expected to be in ZIS_PRIVATE_OFFLINE already, so setting that state
    // adds no update.
    ZIconSetState(icon, ZIS_PRIVATE_OFFLINE);
    EXPECT_EQ(icon->updates, states) << "the current state again changes nothing";
    ZIconSetState(icon, ZIS_PUBLIC_ONLINE);
    EXPECT_EQ(icon->updates, states + 1);

    click(iconX, iconY);
    click(iconX, iconY, 3);
    ASSERT_TRUE(ZPumpUntil([&] { return listener.events.size() >= 2; }));
    // A left click and then a right click are reported as ldown followed by rdown, with no double
    // click.
    EXPECT_EQ(listener.events, (std::vector<std::string>{"ldown", "rdown"}));
    ZIconClose(icon);
    EXPECT_EQ(icon->listener, nullptr) << "a closed handle stays valid and empty";
}

TEST(ZIcon, ATooltipWhoseTextChangesWhileShownKeepsItInsideItsBorder) {
    ZREQUIRE_DISPLAY();
    ZTestTray tray;
    ZIconEvents listener;
    ZIcon* icon = ZIconOpen(&listener);
    ASSERT_TRUE(ZPumpUntil([&] { return icon->docked && tray.holds(icon->window); }));
    int iconX = 0, iconY = 0;
    middleOf(icon->window, iconX, iconY);
    ZIconSetText(icon, L"Online");
    XTestFakeMotionEvent(_ZX11Display(), 0, 5, 5, 0);
    XTestFakeMotionEvent(_ZX11Display(), 0, iconX, iconY, 0);
    ASSERT_TRUE(ZPumpUntil([&] { return icon->tooltip && ZIsViewable(icon->tooltip->window); }));
    // The status the tick writes while the pointer rests on the icon.
    const std::wstring longer = L"Connecting to the service at 127.0.0.1:24000, please wait";
    ZIconSetText(icon, longer);
    ASSERT_NE(icon->tooltip, nullptr);
    // Draws the popup directly and syncs, so the captured image shows the new text without waiting
    // for the loop.
    _ZPopupDraw(icon->tooltip);
    XSync(_ZX11Display(), False);
    ASSERT_EQ(icon->tooltip->rows.size(), 1u);
    EXPECT_EQ(icon->tooltip->rows[0].text, longer);
    XWindowAttributes a{};
    ASSERT_TRUE(XGetWindowAttributes(_ZX11Display(), icon->tooltip->window, &a));
    XImage* image = XGetImage(_ZX11Display(), icon->tooltip->window, 0, 0, static_cast<unsigned>(a.width),
                              static_cast<unsigned>(a.height), AllPlanes, ZPixmap);
    ASSERT_NE(image, nullptr);
    // The top-right pixel's colour is the reference, and every other colour counts as drawn. The
    // rightmost drawn column must lie left of width - 2.
    const unsigned long background = XGetPixel(image, a.width - 1, 0);
    int right = -1;
    for (int y = 0; y < a.height; ++y)
        for (int x = 0; x < a.width; ++x)
            if (XGetPixel(image, x, y) != background) right = std::max(right, x);
    XDestroyImage(image);
    EXPECT_LT(right, a.width - 2) << "the longer text is cut at the tooltip's right edge";
    int x = 0, y = 0;
    rootPosition(icon->tooltip->window, x, y);
    // Even after growing for the longer text, the tooltip's right edge stays within the screen's
    // width.
    EXPECT_LE(x + a.width, DisplayWidth(_ZX11Display(), 0)) << "the grown tooltip leaves the screen";
    ZIconClose(icon);
}

TEST(ZIcon, ABalloonShowsCutTextsAndAClickCallsBackWithItsId) {
    ZREQUIRE_DISPLAY();
    ZPlatformScope platform;
    ZTestTray tray;
    ZIconEvents listener;
    ZIcon* icon = ZIconOpen(&listener);
    ASSERT_TRUE(ZPumpUntil([&] { return icon->docked; }));

    ZIconSetText(icon, L"Online");
    ZIconSetBubble(icon, L"Zandrel", L"Online", 3);
    // Id 3 is never reported, because no balloon opens to be clicked.
    EXPECT_EQ(icon->balloon, nullptr) << "a balloon repeating the tooltip is not shown";

    ZIconSetBubble(icon, std::wstring(70, L'T'), std::wstring(300, L'x'), 7);
    ASSERT_NE(icon->balloon, nullptr);
    ASSERT_TRUE(ZPumpUntil([&] { return ZIsViewable(icon->balloon->window); }));
    // The 70-letter title is cut to 62 letters and the 300-letter text to 254, each shown as one
    // logical line.
    EXPECT_EQ(icon->balloon->lines, (std::vector<std::wstring>{std::wstring(62, L'T'), std::wstring(254, L'x')}));
    int x = 0, y = 0;
    rootPosition(icon->balloon->window, x, y);
    // Beside the icon, inside the work area, wrapped to a readable width.
    int iconX = 0, iconY = 0;
    rootPosition(icon->window, iconX, iconY);
    const ZRect balloon{x, y, x + icon->balloon->width, y + icon->balloon->height};
    // The icon is taken as a 16 by 16 square at its origin, and the balloon must lie wholly above,
    // below, left or right of it.
    EXPECT_TRUE(balloon.bottom <= iconY || balloon.top >= iconY + 16 || balloon.right <= iconX ||
                balloon.left >= iconX + 16)
        << "the balloon covers the icon";
    ZRect area{};
    ASSERT_TRUE(ZSystemGetWorkArea(area));
    EXPECT_TRUE(balloon.left >= area.left && balloon.top >= area.top && balloon.right <= area.right &&
                balloon.bottom <= area.bottom);
    EXPECT_LE(icon->balloon->width, 320);
    EXPECT_GT(icon->balloon->rows.size(), 2u) << "a long text wraps";
    // Clicking 5 pixels inside the balloon's corner reports its id 7 and closes it.
    click(x + 5, y + 5);
    ASSERT_TRUE(ZPumpUntil([&] { return !listener.events.empty(); }));
    EXPECT_EQ(listener.events, (std::vector<std::string>{"bubble 7"}));
    EXPECT_EQ(icon->balloon, nullptr);

    ZIconSetText(icon, L"Online");
    EXPECT_EQ(icon->tooltipText, L"Online") << "the tooltip takes its text again after another balloon";
    ZIconClose(icon);
}

TEST(ZIcon, ABalloonKeepsEveryWordInsideItsBorderEvenOneWiderThanTheBalloon) {
    ZREQUIRE_DISPLAY();
    ZPlatformScope platform;
    ZTestTray tray;
    ZIconEvents listener;
    ZIcon* icon = ZIconOpen(&listener);
    ASSERT_TRUE(ZPumpUntil([&] { return icon->docked; }));
    // Balloons wrap at 300 pixels, with 4 pixels of room on either side.
    const int widest = 300 + 2 * 4;
    const std::wstring device = L"alice@zandrel.net@1e6fa16c-5b2a-4c1e-9f0d-3a7b8c9d0e1f";
    const std::wstring longer = L"alice@zandrel.net@1e6fa16c-3b2d-4f81-9a7e-0c5d2b8f4e61-aaaaaaaaaaaaaaaa";
    struct Case {
        const char* what;
        std::wstring title;
        std::wstring text;
        // A word wider than the widest balloon, which must be broken.
        std::wstring word;
    };
    const Case cases[] = {
        {"a device identity between blanks", L"File transfer complete",
         L"You have received 'report.txt' from " + device + L".  Click here to open the file transfer dialog.",
         device},
        {"a text without a blank", L"File transfer complete", longer + longer, longer},
        {"a bold title without a blank", device, L"Click here to open the file transfer dialog.", device},
        {"the widest letters", L"File transfer complete", L"From " + std::wstring(60, L'W') + L" at last.",
         std::wstring(60, L'W')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each call replaces the balloon left by the previous case; the id stays 4 throughout.
        ZIconSetBubble(icon, c.title, c.text, 4);
        ASSERT_NE(icon->balloon, nullptr);
        ASSERT_TRUE(ZPumpUntil([&] { return ZIsViewable(icon->balloon->window); }));
        _ZPopupDraw(icon->balloon);
        XSync(_ZX11Display(), False);
        // When the variable names a folder, ImageMagick's import saves a screenshot of the whole
        // screen for each case, numbered by the case's index.
        if (const char* shots = std::getenv("ZAN_SCREENSHOT_DIR")) {
            const std::string command = std::string("import -window root ") + shots + "/balloon-" +
                                        std::to_string(&c - cases) + ".png";
            EXPECT_EQ(std::system(command.c_str()), 0);
        }
        // The word is cut into pieces, and every letter of each line is
        // drawn on one of the rows.
        std::wstring shown[2];
        // Letters are gathered by row.line, where 0 is the title and 1 is the text. Blanks are
        // dropped, so it does not matter where a line was broken.
        for (const _ZPopupRow& row : icon->balloon->rows) {
            EXPECT_EQ(row.text.find(c.word), std::wstring::npos) << "drawn whole: " << ZToUTF8(row.text);
            for (wchar_t ch : row.text)
                if (ch != L' ') shown[row.line] += ch;
        }
        const std::wstring lines[2] = {c.title, c.text};
        for (int line = 0; line < 2; ++line) {
            std::wstring letters;
            for (wchar_t ch : lines[line])
                if (ch != L' ') letters += ch;
            // Comparing the letters without blanks shows that breaking the word lost or repeated
            // nothing; UTF-8 makes a failure readable.
            EXPECT_EQ(ZToUTF8(shown[line]), ZToUTF8(letters));
        }
        // On the drawn pixels, every letter stays clear of the balloon's
        // border, and within the widest balloon's room.
        const int width = icon->balloon->width;
        const int height = icon->balloon->height;
        EXPECT_LE(width, widest);
        XImage* image = XGetImage(_ZX11Display(), icon->balloon->window, 0, 0, static_cast<unsigned>(width),
                                  static_cast<unsigned>(height), AllPlanes, ZPixmap);
        ASSERT_NE(image, nullptr);
        const unsigned long background = XGetPixel(image, width - 1, 0);
        int right = -1, bottom = -1;
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                if (XGetPixel(image, x, y) != background) {
                    right = std::max(right, x);
                    bottom = std::max(bottom, y);
                }
        XDestroyImage(image);
        EXPECT_GE(right, 0) << "nothing drawn";
        // The limit is the smaller of the balloon's actual width and the widest allowed, less the
        // two columns that must stay clear.
        EXPECT_LT(right, std::min(width, widest) - 2)
            << "text runs to the balloon's right edge: " << ZToUTF8(c.title) << " / " << ZToUTF8(c.text);
        EXPECT_LT(bottom, height - 2) << "text runs to the balloon's bottom edge";
        // Every case is long enough to need more than two rows.
        EXPECT_GT(icon->balloon->rows.size(), 2u);
    }
    ZIconClose(icon);
}

// Needs a desktop without a tray.
TEST(ZIcon, WithoutATrayTheWarningAppearsAndTheHandleStillWorksOnABareServer) {
    ZREQUIRE_DISPLAY();
    ZIconEvents listener;
    ZLogCapture log;
    ZIcon* icon = ZIconOpen(&listener);
    ASSERT_NE(icon, nullptr);
    // With no tray, opening logs this warning but still returns a usable handle.
    EXPECT_TRUE(log.contains(L"WARNING: Assertion failed. (Shell_NotifyIconW( 0x00000000, &iconData ))"));
    ZIconSetState(icon, ZIS_PUBLIC_CHANGING);
    ZIconSetText(icon, L"Signing in");
    // 6 lies outside the range the assertion names, so the call aborts; EXPECT_ZABORT catches the
    // abort and the log keeps the message.
    EXPECT_ZABORT(ZIconSetState(icon, 6));
    EXPECT_TRUE(log.contains(
        L"ERROR: Assertion failed, aborting. (ZWITHIN( ZIS_PUBLIC_OFFLINE, state, ZIS_PRIVATE_ONLINE ))"));
    ZIconClose(icon);
    // A null listener breaks the precondition and aborts.
    EXPECT_ZABORT(ZIconOpen(nullptr));
    EXPECT_TRUE(log.contains(L"ERROR: Precondition failed, aborting. (listener)"));
}

namespace {

// Ticks every 100 ms; on its second tick it acts on the open menu.
struct ZMenuDriver : IZTimerListener {
    int ticks = 0;
    std::function<void()> act;
    void onTimer(ZTimer*) override {
        // Counting happens before the comparison, so act runs exactly once, on the second tick.
        // The count keeps rising afterwards, which shows the timers kept running while the menu
        // was open.
        if (++ticks == 2 && act) act();
    }
};

// Runs the menu from inside the UI loop, as the client does.
int runMenu(ZMenuDriver& driver, const std::vector<std::wstring>& options) {
    struct Starter : IZTimerListener {
        const std::vector<std::wstring>* options;
        // -2 is left in place only if the menu never ran.
        int result = -2;
        ZTimer* timer = nullptr;
        void onTimer(ZTimer*) override {
            // The starter closes its own timer before the menu runs, so it fires only once even
            // though ZMenuExecute loops until an entry is chosen or the menu is dismissed.
            ZTimerClose(timer);
            result = ZMenuExecute(*options);
            // Once the menu has answered, posting quit ends ZRunLoop.
            ZWinPostQuit(0);
        }
    } starter;
    starter.options = &options;
    starter.timer = ZTimerOpen(10000, &starter);
    ZTimer* ticker = ZTimerOpen(100000, &driver);
    // The menu opens at the pointer, so putting the pointer at (400, 500) fixes where it appears.
    ZSystemSetCursorPosition(400, 500);
    EXPECT_TRUE(ZRunLoop(5000000));
    // The ticker is closed after the loop ends, so the driver is never called once runMenu has
    // returned.
    ZTimerClose(ticker);
    return starter.result;
}

}  // namespace

TEST(ZMenu, AnswersTheClickedEntryWhileTimersKeepTicking) {
    ZREQUIRE_DISPLAY();
    ZPlatformScope platform;
    ZMenuDriver driver;
    driver.act = [] {
        _ZPopup* menu = _ZMenuCurrent();
        ASSERT_NE(menu, nullptr);
        int x = 0, y = 0;
        rootPosition(menu->window, x, y);
        EXPECT_EQ(x, 400 + 1) << "the menu opens at the pointer (inside its one-pixel border)";
        EXPECT_EQ(y, 500 + 1);
        // The click lands in the middle of the second entry, past a 4-pixel top margin. With a
        // lineHeight of 20, that is y + 34, which chooses "Sign out", index 1.
        click(x + 10, y + 4 + menu->lineHeight + menu->lineHeight / 2);
    };
    EXPECT_EQ(runMenu(driver, {L"Open", L"Sign out", L"Exit"}), 1);
    EXPECT_GE(driver.ticks, 2);
}

TEST(ZMenu, EscapeOrAClickElsewhereDismissesIt) {
    ZREQUIRE_DISPLAY();
    ZPlatformScope platform;
    ZMenuDriver escape;
    escape.act = [] {
        Display* d = _ZX11Display();
        XTestFakeKeyEvent(d, XKeysymToKeycode(d, XK_Escape), True, 0);
        XTestFakeKeyEvent(d, XKeysymToKeycode(d, XK_Escape), False, 0);
        XFlush(d);
    };
    // Dismissing the menu answers -1.
    EXPECT_EQ(runMenu(escape, {L"Open", L"Exit"}), -1);
    ZMenuDriver elsewhere;
    // (10, 10) lies well away from a menu opened at (400, 500).
    elsewhere.act = [] { click(10, 10); };
    EXPECT_EQ(runMenu(elsewhere, {L"Open", L"Exit"}), -1);
    // An empty list also answers -1.
    EXPECT_EQ(ZMenuExecute({}), -1);
}

TEST(ZIcon, BalloonsOpenBesideTheIconInsideTheWorkArea) {
    const ZRect area{0, 0, 1280, 1000};  // a panel takes the bottom 24 rows of 1024
    struct Case {
        const char* what;
        bool docked;
        ZRect icon;
        ZRect expected;
    };
    // In the first case, the 300 by 300 balloon's right edge matches the icon's at 1216 and its
    // bottom sits at the work area's 1000, so it spans 916..1216 by 700..1000. A top tray gives 4
    // pixels below the icon's bottom of 20. Right-aligning at 26 would start at -274, so the
    // balloon is pushed to 0. With no tray, it sits 8 pixels in from the right edge and the top.
    const Case cases[] = {
        {"a tray in a bottom panel: above the icon, right edges aligned", true, {1200, 1004, 1216, 1020},
         {916, 700, 1216, 1000}},
        {"a tray at the top: below the icon", true, {1000, 4, 1016, 20}, {716, 24, 1016, 324}},
        {"an icon near the left edge: kept inside", true, {10, 4, 26, 20}, {0, 24, 300, 324}},
        {"no tray: the work area's top right corner", false, {}, {972, 8, 1272, 308}},
    };
    for (const Case& c : cases) {
        // A null icon rectangle stands for an undocked icon.
        const ZRect got = _ZBalloonPlace(c.docked ? &c.icon : nullptr, 300, 300, area);
        EXPECT_EQ(got.left, c.expected.left) << c.what;
        EXPECT_EQ(got.top, c.expected.top) << c.what;
        EXPECT_EQ(got.right, c.expected.right) << c.what;
        EXPECT_EQ(got.bottom, c.expected.bottom) << c.what;
    }
}

TEST(ZIcon, ATrayThatStartsLaterGetsTheIconOnABareServer) {
    ZREQUIRE_DISPLAY();
    ZIconEvents listener;
    ZLogCapture log;
    ZIcon* icon = ZIconOpen(&listener);
    // The icon is opened before any tray exists, so at first it is not docked.
    EXPECT_FALSE(ZIconIsDocked(icon));
    ZTestTray tray;
    ASSERT_TRUE(ZPumpUntil([&] { return ZIconIsDocked(icon) && tray.holds(icon->window); }))
        << "the icon docks when the tray announces itself";
    ZIconClose(icon);
}

TEST(ZIcon, IsDrawnOnTheTraysOwnBackgroundOrInItsArgbVisualOnABareServer) {
    ZREQUIRE_DISPLAY();
    for (const bool argb : {false, true}) {
        ZTestTray tray(argb);
        ZIconEvents listener;
        ZIcon* icon = ZIconOpen(&listener);
        ASSERT_TRUE(ZPumpUntil([&] { return icon->docked && tray.holds(icon->window); })) << argb;
        EXPECT_EQ(icon->argb, argb);
        ZIconSetState(icon, ZIS_PUBLIC_ONLINE);
        // Handles pending X events, so the icon has drawn its new state before its pixels are
        // read.
        _ZX11Pump();
        XSync(_ZX11Display(), False);
        XWindowAttributes wa{};
        ASSERT_TRUE(XGetWindowAttributes(_ZX11Display(), icon->window, &wa));
        EXPECT_EQ(wa.depth, argb ? 32 : DefaultDepth(_ZX11Display(), 0));
        XImage* image = XGetImage(_ZX11Display(), icon->window, 0, 0, 16, 16, AllPlanes, ZPixmap);
        ASSERT_NE(image, nullptr);
        // The corner (0, 0) and the point (8, 3) inside the badge are the two pixels compared.
        const unsigned long corner = XGetPixel(image, 0, 0), middle = XGetPixel(image, 8, 3);
        XDestroyImage(image);
        if (argb) {
            // In a 32-bit visual, the top byte of a pixel is its alpha.
            EXPECT_EQ(corner >> 24, 0u) << "the corner is transparent";
            EXPECT_EQ(middle >> 24, 0xFFu);
        } else {
            EXPECT_EQ(corner & 0xFFFFFF, ZTestTray::kBackground) << "the tray's background shows in the corner";
        }
        EXPECT_EQ(middle & 0xFFFFFF, 0x20A040u) << "the online badge";
        ZIconClose(icon);
    }
}

TEST(ZMenu, OpensAtThePointerAndFlipsOnlyWhereItWouldLeaveTheArea) {
    const ZRect area{0, 30, 1280, 1000};
    struct Case {
        const char* what;
        int x, y;
        ZRect expected;
    };
    // The menu is 100 by 100 in an area from 0..1280 across and 30..1000 down. At y 950 it would
    // end at 1050, so it flips up to 850..950. At x 1250 it would end at 1350, so it flips left to
    // 1150..1250. At y 10 it would start above the area, so it moves down to 30..130.
    const Case cases[] = {
        {"room everywhere: at the pointer", 400, 500, {400, 500, 500, 600}},
        {"near the bottom: flipped upwards", 400, 950, {400, 850, 500, 950}},
        {"near the right edge: flipped to the left", 1250, 500, {1150, 500, 1250, 600}},
        {"over a top panel: moved into the area", 400, 10, {400, 30, 500, 130}},
    };
    for (const Case& c : cases) {
        const ZRect got = _ZPopupPlaceAt(c.x, c.y, 100, 100, area);
        EXPECT_EQ(got.left, c.expected.left) << c.what;
        EXPECT_EQ(got.top, c.expected.top) << c.what;
        EXPECT_EQ(got.right, c.expected.right) << c.what;
        EXPECT_EQ(got.bottom, c.expected.bottom) << c.what;
    }
}

TEST(ZMenu, AccessKeysAreUnderlinedAndTypingOneChoosesItsEntry) {
    struct Case {
        const wchar_t* text;
        const wchar_t* shown;
        int mark;
        wchar_t key;
    };
    // A single & marks the next letter as the access key and is removed, and && shows as one &.
    // mark is the letter's index in the shown text and key is that letter in lower case. In "&&Co
    // &Go", the G of "&Co Go" is at index 4. A trailing & is shown as it is, with no mark.
    const Case cases[] = {
        {L"&Show Buddylist", L"Show Buddylist", 0, L's'},
        {L"E&xit", L"Exit", 1, L'x'},
        {L"Tom && Jerry", L"Tom & Jerry", -1, 0},
        {L"&&Co &Go", L"&Co Go", 4, L'g'},
        {L"Trailing &", L"Trailing &", -1, 0},
    };
    for (const Case& c : cases) {
        int mark = 0;
        wchar_t key = 0;
        EXPECT_EQ(_ZPopupStripMarks(c.text, mark, key), c.shown);
        EXPECT_EQ(mark, c.mark) << ZToUTF8(c.text);
        EXPECT_EQ(key, c.key) << ZToUTF8(c.text);
    }

    // The checks above need no display; those below do.
    ZREQUIRE_DISPLAY();
    ZPlatformScope platform;
    ZMenuDriver driver;
    std::vector<std::wstring> shown;
    driver.act = [&] {
        _ZPopup* menu = _ZMenuCurrent();
        ASSERT_NE(menu, nullptr);
        // The rows hold the entries' text with the marks already removed.
        for (const _ZPopupRow& row : menu->rows) shown.push_back(row.text);
        Display* d = _ZX11Display();
        // Typing x chooses "E&xit", index 2, without any click.
        XTestFakeKeyEvent(d, XKeysymToKeycode(d, XK_x), True, 0);
        XTestFakeKeyEvent(d, XKeysymToKeycode(d, XK_x), False, 0);
        XFlush(d);
    };
    EXPECT_EQ(runMenu(driver, {L"&Show Buddylist", L"&Options", L"E&xit"}), 2);
    EXPECT_EQ(shown, (std::vector<std::wstring>{L"Show Buddylist", L"Options", L"Exit"}));
}
