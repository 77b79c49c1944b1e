/*
 * Joins the client to the template engine. ZClientUseSkin installs the node classes and makes
 * makeSkin the factory, so the next client builds a ZClientSkin that owns a ZTemplate over the
 * skin file and passes each interface call on to it. The chat log goes through the static
 * ZTemplate::logCHAT rather than through the template object. ZClientSkinCanShow then decides
 * whether the process may go on: it refuses only when no display answers and the skin file
 * declares windows.
 */
#include "ZClientSkin.h"

#include <cstdlib>

#include "ZClientSeams.h"
#include "ZNodeLibrary.h"
#include "ZNonPortable_Window.h"
#include "ZTemplate.h"
#include "ZTemplateFactory.h"
#include "ZUtil.h"

namespace {

// The client's view of the template root.
class ZClientSkin : public IZClientTemplate {
public:
    ZClientSkin(ZInstance* instance, const std::wstring& filename)
        : _template(ZSAFENEW(ZTemplate, instance, filename)) {}
    // The skin owns its template and deletes it with itself.
    ~ZClientSkin() override {
        ZASSERT_PTR(_template);
        delete _template;
    }
    void executeCommand(const std::wstring& command) override { _template->executeCommand(command, nullptr); }
    void onHotkeyDown(ZHotkey* hotkey, const std::wstring& name) override { _template->onHotkeyDown(hotkey, name); }
    void onHotkeyUp(ZHotkey* hotkey, const std::wstring& name) override { _template->onHotkeyUp(hotkey, name); }
    void broadcastToBuddy(const std::wstring& buddy, const ZHTTPHeaders& message) override {
        _template->broadcastToBuddy(buddy, message);
    }
    void logCHAT(const std::wstring& buddy, const ZHTTPHeaders& message) override {
        ZTemplate::logCHAT(buddy, message);
    }
    void onOpenFailed(const std::string& file, const std::string& error) override {
        _template->onOpenFailed(file, error);
    }

private:
    ZTemplate* _template;
};

IZClientTemplate* makeSkin(ZInstance* instance, const std::wstring& filename) {
    return new ZClientSkin(instance, filename);
}

}  // namespace

void ZClientUseSkin() {
    // The node classes go in before the factory, so any template built afterwards finds them.
    ZNodeLibrary_install();
    ZClientSetTemplateFactory(makeSkin);
}

bool ZClientSkinCanShow() {
    // Without a display (DISPLAY unset, as over ssh) a skin without windows
    // runs as anywhere else.
    if (ZWinDisplayAvailable() || !ZTemplateFactory::declaresWindows(ZCLIENT_SKIN_FILE)) return true;
    const char* name = std::getenv("DISPLAY");
    // A missing DISPLAY is printed as empty quotes.
    ZLOG(L"ERROR Cannot open the X display '" << (name ? name : "")
                                              << L"': the skin's windows cannot open without one, exiting.");
    return false;
}
