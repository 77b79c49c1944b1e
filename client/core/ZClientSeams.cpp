// The skin of a build without a template engine, the broadcast to a buddy's
// devices, the chat log, the queue drains that stand in for services still
// to come, and the replaceable sources of the client.
#include "ZClientSeams.h"

#include <chrono>

#include "ZInstance.h"
#include "ZPortable.h"
#include "ZTemplate.h"
#include "ZUtil.h"
#include "ZUtil_File.h"

namespace {

// Null until ZClientSetTemplateFactory installs one. ZClientGetTemplateFactory hands it out as it
// stands, null included.
ZClientTemplateFactory g_templateFactory = nullptr;
// Keeps what ZClientSetSources was given. ZClientGetSources fills any member still null with the
// platform's function.
ZClientSources g_sources;

std::int64_t platformClock() { return ZTimeNow(); }

// Microseconds since the steady clock's own start. Only the difference between two readings has
// meaning, and that difference cannot be negative because steady_clock never goes back.
std::int64_t platformSteadyClock() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The tick asks once a second; the system is read only after a change.
bool watchedListIPs(std::list<std::wstring>& list) {
    // This function-local static is built on the first call and shared by every later call, so
    // what it holds lasts from one tick to the next.
    static ZNetAddressList addresses;
    return addresses.list(list);
}

}  // namespace

// Replaces any earlier factory. Passing null removes it.
void ZClientSetTemplateFactory(ZClientTemplateFactory factory) { g_templateFactory = factory; }

ZClientTemplateFactory ZClientGetTemplateFactory() { return g_templateFactory; }

// The whole struct is copied, so a member left null here also drops a default that an earlier
// ZClientGetSources filled in. The next get fills it again.
void ZClientSetSources(const ZClientSources& sources) { g_sources = sources; }

// Fills only the members that are null, so functions a test installed survive. After this, none of
// the nine function pointers is null. idleServices is returned as it was set.
const ZClientSources& ZClientGetSources() {
    if (!g_sources.clock) g_sources.clock = platformClock;
    if (!g_sources.steadyClock) g_sources.steadyClock = platformSteadyClock;
    if (!g_sources.listIPs) g_sources.listIPs = watchedListIPs;
    if (!g_sources.performance) g_sources.performance = ZDebugGetPerformance;
    if (!g_sources.saveFileDialog) g_sources.saveFileDialog = ZSystemSaveFileDialog;
    if (!g_sources.getMute) g_sources.getMute = ZSoundGetMute;
    if (!g_sources.setMute) g_sources.setMute = ZSoundSetMute;
    if (!g_sources.getVolume) g_sources.getVolume = ZSoundGetVolume;
    if (!g_sources.setVolume) g_sources.setVolume = ZSoundSetVolume;
    return g_sources;
}

// Broadcasting uses the instance, so a null one is refused here, at construction.
ZNoSkinTemplate::ZNoSkinTemplate(ZInstance* instance) : _instance(instance) { ZPRECONDITION(instance); }

void ZNoSkinTemplate::executeCommand(const std::wstring& command) {
    ZTRACE();
    ZLOG(L"WARNING Command '" << command << L"' not run: no skin in this build");
}

void ZNoSkinTemplate::broadcastToBuddy(const std::wstring& buddy, const ZHTTPHeaders& message) {
    ZSkinBroadcastToBuddy(_instance, buddy, message);
}

void ZNoSkinTemplate::logCHAT(const std::wstring& buddy, const ZHTTPHeaders& message) { ZSkinLogCHAT(buddy, message); }

// The whole message becomes the single content part of the wrapper. _onDeviceBroadcast on the
// receiving side undoes this with getContent(0) and deserialize. For example, buddy "abc" gets it
// on "abc_commandQueue".
void ZSkinBroadcastToBuddy(ZInstance* instance, const std::wstring& buddy, const ZHTTPHeaders& message) {
    ZTRACE();
    ZHTTPHeaders broadcast(L"DEVICEBROADCAST");
    broadcast.addContent(message.serialize());
    instance->enqueue(buddy + L"_commandQueue", broadcast.serialize());
}

void ZSkinQueueCHAT(ZInstance* instance, const std::wstring& buddy, const ZHTTPHeaders& chat) {
    instance->enqueueBounded(buddy + L"_Chat_Queue", chat.serialize(), ZCHAT_QUEUE_MAX_MESSAGES, ZCHAT_QUEUE_MAX_BYTES);
}

void ZSkinLogCHAT(const std::wstring& buddy, const ZHTTPHeaders& message) {
    ZTRACE();
    std::wstring user;
    std::wstring domain;
    // Only the user part of the From address names the line; the domain is dropped.
    ZSplitAddress(message.get(L"From"), user, domain);
    // A message without content logs an empty text instead of failing.
    const std::wstring text = message.hasContent() ? ZFromUTF8(message.getContent(0)) : std::wstring();
    const std::string line = ZToUTF8(L"[" + ZTimeComposeTime(ZTimeNowLocal()) + L"] " + ZTemplate::chatLogText(user) + L": " +
                                     ZTemplate::chatLogText(text) + L"\r\n");
    // The path is relative to the working folder.
    ZFileAppend(L"chatlogs/" + buddy + L"_chat.txt", line.data(), static_cast<int>(line.size()));
}
