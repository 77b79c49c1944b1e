// Skin windows as real X11 windows under Xvfb: dragging, clicks, focus,
// fades, notifications and the frame-rate limit, and the buddy list on
// screen. Input comes through XTest; timers and notifications through the
// platform's own loop.
#include <cstdint>
#include <functional>

#include "../nodes/ZNodeTestKit.h"
#include "../desktop/ZDesktopTest.h"
#include "../platform/ZPlatformTestSupport.h"
#include "../../libzan/src/ZNonPortable_Loop.h"
#include "../../libzan/src/ZNonPortable_WindowRecord.h"
#include "ZWindowLoop.h"
#include "ZBuddyListNode.h"
#include "ZButtonNode.h"
#include "ZCellNode.h"
#include "ZGradientNode.h"
#include "ZImageNode.h"
#include "ZNonPortable.h"
#include "ZTextNode.h"
#include "ZWindowNode.h"

#include <X11/extensions/XTest.h>

using namespace zantest;

namespace {


class WindowNodeTest : public NodeTest {
protected:
    // Every test here skips or stops under ZREQUIRE_DISPLAY before making any window.
    void SetUp() override { ZREQUIRE_DISPLAY(); }
    // A window of width x height at (100, 100).
    ZWindowNode* makeWindow(int width, int height, std::initializer_list<std::pair<const wchar_t*, const wchar_t*>> more = {}) {
        const std::wstring w = std::to_wstring(width), h = std::to_wstring(height);
        // The window always opens at (100, 100) with id "test". Width, height and any extra
        // attributes are set after it is added.
        window = add<ZWindowNode>(nullptr, L"Window", {{L"id", L"test"}, {L"x", L"100"}, {L"y", L"100"}});
        window->setAttribute(L"width", w);
        window->setAttribute(L"height", h);
        for (const auto& [name, value] : more) window->setAttribute(name, value);
        return window;
    }
    // Showing updates the tree, renders the root, then pumps until the X server reports the window
    // viewable. Its ASSERT returns only from show.
    void show() {
        update();
        ZImageStack stack;
        root->render(stack);
        ASSERT_TRUE(ZPumpUntil([&] { return ZIsViewable(window->getWindow()->window); }));
    }
    ZRect screenRect() {
        ZRect rect;
        ZWinGetScreenPosition(window->getWindow(), rect);
        return rect;
    }

    ZPlatformScope platform;
    ZWindowNode* window = nullptr;
};

}  // namespace

TEST_F(WindowNodeTest, UnclaimedPixelsDragTheWindowAndButtonsRunTheirCommands) {
    makeWindow(200, 100);
    std::vector<unsigned char> red(40 * 20 * 4);
    // Only the red and alpha bytes of each RGBA pixel are set, making an opaque red 40x20 image
    // for the button.
    for (size_t i = 0; i < red.size(); i += 4) red[i] = 255, red[i + 3] = 255;
    ZImageTools_instanceWrite(&instance, L"btn", ZImageFormat{ZIT_RGBA32, 40, 20}, red.data());
    add<ZButtonNode>(window, L"Button", {{L"src", L"btn"}, {L"command", L"(/skin/window_login?open)"}});
    show();
    // Window-relative (150, 80) lies outside the 40x20 button, so it drags the window; (10, 10)
    // lies on the button, so it is client area.
    EXPECT_EQ(window->getNCHITTEST(nullptr, 150, 80), ZHT_CAPTION);
    EXPECT_EQ(window->getNCHITTEST(nullptr, 10, 10), ZHT_CLIENT);

    // Drag by an unclaimed pixel.
    motion(250, 170);
    // Screen (250, 170) is window (150, 70), an unclaimed pixel. The drag ends at (290, 200), a
    // move of +40 and +30, so the window must come to rest at left 140 and top 130.
    runFor(50);
    button(true);
    runFor(50);
    motion(280, 190);
    runFor(50);
    motion(290, 200);
    runFor(50);
    button(false);
    ASSERT_TRUE(runUntil([&] { return screenRect().left == 140; }, 2000));
    EXPECT_EQ(screenRect().top, 130);

    // A click on the button.
    const ZRect at = screenRect();
    // A point 20 and 10 in from the window's corner lies inside the 40x20 button.
    motion(at.left + 20, at.top + 10);
    runFor(50);
    button(true);
    runFor(30);
    button(false);
    const std::wstring open = L"(/skin/window_login?open)";
    // The command must be recorded exactly once for one click.
    ASSERT_TRUE(runUntil([&] { return std::count(engine.commands.begin(), engine.commands.end(), open) == 1; }, 2000));
}

TEST_F(WindowNodeTest, TabCyclesTheFocusInTreeOrderAndWraps) {
    makeWindow(100, 50);
    ProbeNode* first = probe(window, 0, 0);
    // The middle probe is not focusable and is skipped. The last sits inside a cell, so Tab order
    // descends into children in tree order.
    ProbeNode* skipped = probe(window, 0, 0);
    ProbeNode* second = probe(add<ZCellNode>(window, L"Cell"), 0, 0);
    first->focusable = second->focusable = true;
    show();
    EXPECT_EQ(window->getKeyFocus(), nullptr);
    window->onKeyDown(nullptr, 9);
    EXPECT_EQ(window->getKeyFocus(), first);
    window->onKeyDown(nullptr, 9);
    EXPECT_EQ(window->getKeyFocus(), second);
    EXPECT_FALSE(first->focused);
    window->onKeyDown(nullptr, 9);
    EXPECT_EQ(window->getKeyFocus(), first);
    EXPECT_FALSE(skipped->focused);

    // Without a focus, a first child that refuses it means no focus at all.
    delete root;
    root = nullptr;
    makeWindow(100, 50);
    probe(window, 0, 0);
    probe(window, 0, 0)->focusable = true;
    show();
    window->onKeyDown(nullptr, 9);
    EXPECT_EQ(window->getKeyFocus(), nullptr);
}

TEST_F(WindowNodeTest, FadesRepaintWithChangingOpacity) {
    makeWindow(100, 50);
    ProbeNode* content = probe(window, 0, 0);
    show();
    EXPECT_EQ(window->getPaintedAlpha(), 255);
    std::vector<int> seen;
    window->fadeOut(500000);
    // Distinct painted alphas are collected while the fade runs. There must be at least three, and
    // reversing them must give a sorted list, so they never rise.
    EXPECT_TRUE(runUntil([&] {
        if (seen.empty() || seen.back() != window->getPaintedAlpha()) seen.push_back(window->getPaintedAlpha());
        // The last two milliseconds of the fade already round to 0; the
        // window is hidden by the pass after the fade's end.
        return window->getAlpha() == 0 && !ZWinIsVisible(window->getWindow());
    }, 2000));
    EXPECT_GE(seen.size(), 3u);
    EXPECT_TRUE(std::is_sorted(seen.rbegin(), seen.rend()));
    EXPECT_FALSE(ZWinIsVisible(window->getWindow()));
    // A transparent window does not fade out again.
    const int renders = content->renders;
    window->fadeOut(500000);
    runFor(150);
    EXPECT_EQ(content->renders, renders);

    // A fade-in during a fade-out ends visible and opaque.
    window->fadeIn(200000);
    ASSERT_TRUE(runUntil([&] { return window->getAlpha() == 255; }, 2000));
    window->fadeOut(500000);
    runFor(150);
    const int midway = window->getPaintedAlpha();
    EXPECT_LT(midway, 255);
    window->fadeIn(300000);
    ASSERT_TRUE(runUntil([&] { return window->getAlpha() == 255; }, 2000));
    EXPECT_TRUE(ZWinIsVisible(window->getWindow()));
    // The old fade-out would have ended inside this span. The window must stay visible and opaque,
    // so the fade-in replaced it.
    runFor(700);  // the old fade-out's end passes
    EXPECT_TRUE(ZWinIsVisible(window->getWindow()));
    EXPECT_EQ(window->getAlpha(), 255);
}

TEST_F(WindowNodeTest, AWindowWithNothingToDrawHoldsNoTimerUntilAFadeOrARedrawAsksForOne) {
    makeWindow(100, 50);
    show();
    // INT64_MAX from _ZTimerNextDue means no timer is pending anywhere.
    const auto noTimer = [] { return _ZTimerNextDue() == INT64_MAX; };
    // Shown and drawn: nothing wakes the loop for this window any more.
    ASSERT_TRUE(runUntil(noTimer, 2000));
    window->fadeOut(200000);
    // A fade must arm a timer straight away. Once the fade ends, runUntil must see the timer
    // released again.
    EXPECT_FALSE(noTimer());
    ASSERT_TRUE(runUntil([&] { return window->getAlpha() == 0; }, 2000));
    EXPECT_TRUE(runUntil(noTimer, 2000));
    window->fadeIn(100000);
    ASSERT_TRUE(runUntil([&] { return window->getAlpha() == 255; }, 2000));
    EXPECT_TRUE(runUntil(noTimer, 2000));
}

TEST_F(WindowNodeTest, UnfocusedFocusFadeWindowShowsHalfOpacity) {
    makeWindow(100, 50, {{L"focusfade", L"true"}});
    show();
    // The window takes keyboard focus directly through Xlib. onShow then makes it re-read that
    // focus, so it paints fully opaque.
    XSetInputFocus(_ZX11Display(), window->getWindow()->window, RevertToNone, CurrentTime);
    runFor(100);
    window->onShow(nullptr);
    ASSERT_TRUE(runUntil([&] { return window->getPaintedAlpha() == 255; }, 1000));
    // Another window takes the keyboard focus.
    IZWinListener plain;
    // A second opaque 20x20 window is opened and brought to the front to take keyboard focus from
    // the test window.
    ZWin* other = ZWinOpen(L"other", ZRect{500, 500, 520, 520}, false, &plain);
    std::vector<unsigned char> pixels(20 * 20 * 4, 0xFF);
    ZWinRepaint(other, 20, 20, pixels.data(), 255);
    ZWinShow(other);
    ASSERT_TRUE(ZPumpUntil([&] { return ZIsViewable(other->window); }));
    ZWinSetForeground(other);
    runUntil([&] { return !ZWinHasKeyFocus(window->getWindow()); }, 1000);
    ASSERT_FALSE(ZWinHasKeyFocus(window->getWindow()));
    window->onShow(nullptr);
    // An unfocused focus-fade window must paint at 127, half of 255 rounded down.
    EXPECT_TRUE(runUntil([&] { return window->getPaintedAlpha() == 127; }, 1000));
    ZWinClose(other);
}

TEST_F(WindowNodeTest, NotificationsCoalesceAndRendersKeepTheFrameRate) {
    makeWindow(100, 50);
    add<ZTextNode>(window, L"Text", {{L"watch", L"Status"}});
    add<ZImageNode>(window, L"Image", {{L"src", L"Picture"}});
    ProbeNode* counter = probe(window, 0, 0);
    storeImage(L"Picture", 4, 4, ZColor(0, 0, 0, 255));
    show();
    runFor(100);
    // Two code-2 notifications before one pass: one update.
    const int updates = counter->updates;
    instance.set(L"Status", L"one", false);
    instance.set(L"Status", L"two", false);
    runFor(200);
    // Both sets land before one pass, so the probe counts a single update.
    EXPECT_EQ(counter->updates, updates + 1);

    // A burst of redraws over two seconds: at most 15 renders a second, and
    // one frame-rate line every two seconds.
    ZLogCapture log;
    const std::string filter = ZLogGetFilter();
    ZLogSetFilter("W");
    struct Burst : IZTimerListener {
        NodeTest* test;
        int n = 0;
        std::function<void(int)> write;
        void onTimer(ZTimer*) override { write(++n); }
    } burst;
    // Each tick rewrites Picture with a new red value, so every tick asks for a redraw. The cast
    // wraps after 255, so tick 256 writes 0 again.
    burst.write = [&](int n) { storeImage(L"Picture", 4, 4, ZColor(static_cast<std::uint8_t>(n), 0, 0, 255)); };
    const int renders = counter->renders;
    ZTimer* timer = ZTimerOpen(10000, &burst);
    const std::int64_t began = ZTimeNow();
    runFor(2300);
    // A loaded machine runs the loop a little past its time: the rate is
    // counted over the time it really ran.
    const std::int64_t ranMs = (ZTimeNow() - began) / 1000;
    ZTimerClose(timer);
    ZLogSetFilter(filter);
    const int rendered = counter->renders - renders;
    EXPECT_GT(burst.n, 100);
    EXPECT_GE(rendered, 10);
    // At 15 renders a second, one frame takes about 66 ms. A run of 2300 ms allows at most 2300 /
    // 66 + 2 = 36 renders.
    EXPECT_LE(rendered, ranMs / 66 + 2);
    // The frame-rate line names the window by its position, and at most two may appear in a run of
    // about 2.3 s.
    EXPECT_GE(log.count(L"Window(100, 100), "), 1);
    EXPECT_LE(log.count(L"Window(100, 100), "), 2);
    EXPECT_GE(log.count(L"fps"), 1);
}

TEST_F(WindowNodeTest, ADestroyedSubtreeLeavesNoHandlerBehind) {
    makeWindow(100, 60);
    auto* cell = add<ZCellNode>(window, L"Cell");
    ProbeNode* doomed = probe(cell, 100, 60);
    // The probe fills the cell, so screen (150, 130), which is window (50, 30), lands on it.
    doomed->claims = doomed->focusable = true;
    show();
    motion(150, 130);
    ASSERT_TRUE(runUntil([&] { return window->getMouseover() == doomed; }, 2000));
    button(true);
    runFor(30);
    button(false);
    ASSERT_TRUE(runUntil([&] { return window->getKeyFocus() == doomed; }, 2000));
    const int clicks = doomed->clicks;
    EXPECT_GE(clicks, 1);

    // Clearing the child list first leaves the window with no pointer to the cell deleted next.
    window->getChildren().clear();
    delete cell;
    // This must clear mouseover and key focus that still point into the deleted subtree. The
    // moves, click and keys that follow must then run without reaching it.
    ZWindowNode::forgetHandlersAbove(window);
    EXPECT_EQ(window->getMouseover(), nullptr);
    EXPECT_EQ(window->getKeyFocus(), nullptr);
    motion(160, 140);
    runFor(60);
    motion(155, 135);
    button(true);
    runFor(30);
    button(false);
    runFor(60);
    window->onKeyDown(nullptr, 9);
    window->onKeyPressed(nullptr, 'a');
    // With the child gone, window (50, 30) is unclaimed again and drags the window.
    EXPECT_EQ(window->getNCHITTEST(nullptr, 50, 30), ZHT_CAPTION);
}

TEST_F(WindowNodeTest, BuddyListOnScreen) {
    instance.set(L"Local_Buddy_List", L"ann@zandrel.net, bob@other.org;cid@zandrel.net", false);
    instance.set(L"cid@zandrel.net_Online", L"true", false);
    instance.set(L"ann@zandrel.net_Offline", L"true", false);
    instance.set(L"Audio_Capture_Online", L"true", false);
    storeImage(L"cid@zandrel.net_Image", 48, 48, ZColor(220, 60, 30, 255));
    storeImage(L"ann@zandrel.net_Image", 48, 48, ZColor(30, 90, 220, 255));
    makeWindow(300, 240);
    add<ZGradientNode>(window, L"Gradient", {{L"from", L"#FFFFFFFF"}, {L"to", L"#DDE4F0FF"}, {L"vertical", L"1"}});
    auto* list = add<ZBuddyListNode>(window, L"BuddyList",
                                     {{L"titlefont", L"20,bc,#203060"}, {L"normalfont", L"16,x,#000000"},
                                      {L"offlinefont", L"16,i,#808080"}, {L"mouseoverfont", L"16,u,#000080"}});
    show();
    const auto& regions = list->getRegions();
    // The test's own comments place the regions this way: 0 is the title band, 2 is cid's picture,
    // 4 is ann's picture and 5 is bob's row.
    ASSERT_EQ(regions.size(), 7u);
    const ZRect at = screenRect();
    // Hover over cid's picture, select bob's row.
    const ZRect bob = regions[5].rect;
    list->onLButtonDown(nullptr, bob.left + 20, (bob.top + bob.bottom) / 2);
    const ZRect cid = regions[2].rect;
    motion(at.left + (cid.left + cid.right) / 2, at.top + (cid.top + cid.bottom) / 2);
    ASSERT_TRUE(runUntil([&] { return window->getMouseover() == list; }, 2000));
    runFor(150);
    std::vector<unsigned char> shown;
    ASSERT_TRUE(runUntil([&] {
        shown = [&] {
            // Shown pixels are read back through Xlib. Each is split into bytes 16-23, 8-15, 0-7
            // and 24-31, in that order, retrying until an image is returned.
            XImage* image = XGetImage(_ZX11Display(), window->getWindow()->window, 0, 0, 300, 240, AllPlanes, ZPixmap);
            std::vector<unsigned char> out;
            if (!image) return out;
            for (int y = 0; y < 240; ++y)
                for (int x = 0; x < 300; ++x) {
                    const unsigned long p = XGetPixel(image, x, y);
                    out.insert(out.end(), {static_cast<unsigned char>(p >> 16), static_cast<unsigned char>(p >> 8),
                                           static_cast<unsigned char>(p), static_cast<unsigned char>(p >> 24)});
                }
            XDestroyImage(image);
            return out;
        }();
        return !shown.empty();
    }, 2000));
    // px returns the first three bytes of the pixel at (x, y), read in window coordinates.
    auto px = [&](int x, int y) { return std::vector<int>(&shown[(y * 300 + x) * 4], &shown[(y * 300 + x) * 4] + 3); };
    // The talk frame is yellow; the selected row's text area holds #ECE9D8.
    EXPECT_EQ(px(cid.left + 2, (cid.top + cid.bottom) / 2), (std::vector<int>{255, 255, 0}));
    EXPECT_EQ(px(bob.left + 2, bob.bottom - 2), (std::vector<int>{0xEC, 0xE9, 0xD8}));
    // Ann's offline picture is grey.
    const ZRect ann = regions[4].rect;
    const auto grey = px((ann.left + ann.right) / 2, (ann.top + ann.bottom) / 2);
    EXPECT_EQ(grey[0], grey[1]);
    EXPECT_EQ(grey[1], grey[2]);
    // Title ink inside the title band.
    const ZRect title = regions[0].rect;
    int ink = 0;
    // Title pixels whose first byte is below 0x80 are dark ink against the light gradient. More
    // than 30 such pixels are required.
    for (int y = title.top; y < title.bottom; ++y)
        for (int x = title.left; x < title.right; ++x) ink += px(x, y)[0] < 0x80;
    EXPECT_GT(ink, 30);
    // When the variable is set, ImageMagick's import saves the window's screen area for
    // inspection; the command must succeed.
    if (const char* dir = std::getenv("ZAN_SCREENSHOT_DIR")) {
        const std::string command = std::string("import -window root -crop 300x240+") + std::to_string(at.left) + "+" +
                                    std::to_string(at.top) + " " + dir + "/buddylist.png";
        EXPECT_EQ(std::system(command.c_str()), 0);
    }
}

TEST_F(WindowNodeTest, SizesOutsideThePlatformsRangeOpenClampedAndFitFollowsTheChildren) {
    ZLogCapture log;
    makeWindow(5000, 0, {{L"minwidth", L"500"}});
    probe(window, 300, 200);
    update();
    // A width of 5000 opens clamped to 1024, giving right edge 1124, and a height of 0 opens as 1,
    // giving bottom 101. A single warning names the range.
    EXPECT_EQ(window->getRect(), (ZRect{100, 100, 1124, 101}));
    EXPECT_EQ(log.count(L"opens within 1 to 1024"), 1);
    window->fit();
    // fit sizes the window to its 300x200 child, giving (100, 100, 400, 300). The next update must
    // log no second warning.
    EXPECT_EQ(window->getRect(), (ZRect{100, 100, 400, 300}));
    update();
    EXPECT_EQ(log.count(L"opens within 1 to 1024"), 1);
}

TEST_F(WindowNodeTest, FitOnAWindowNeverUpdatedDoesNothingButWarnOnce) {
    ZLogCapture log;
    // As a Foreach prototype is: in the tree, never updated, so no window.
    window = add<ZWindowNode>(nullptr, L"Window", {{L"id", L"prototype"}, {L"width", L"50"}, {L"height", L"40"}});
    probe(window, 300, 200);
    const ZRect before = window->getRect();
    window->fit();
    EXPECT_EQ(window->getRect(), before);
    EXPECT_EQ(window->getWindow(), nullptr);
    EXPECT_EQ(log.count(L"WARNING Trying to 'fit' window '"), 1);
    EXPECT_EQ(log.count(L"WARNING"), 1);
}
