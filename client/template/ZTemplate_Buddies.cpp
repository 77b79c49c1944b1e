// Buddy actions: the buddy list itself ("/buddies") and everything done
// with one buddy ("/buddies/<buddy>"): talk, calls, chat, files, screens.
#include <map>

#include "ZHTTPHeaders.h"
#include "ZClientSeams.h"
#include "ZInstance.h"
#include "ZNonPortable_FileDialog.h"
#include "ZNonPortable_Runtime.h"
#include "ZNonPortable_Screen.h"
#include "ZPortable_Parse.h"
#include "ZPortable_Text.h"
#include "ZTemplate.h"
#include "ZTemplateNode.h"
#include "ZTemplateNodeKinds.h"
#include "ZUtil.h"
#include "ZUtil_File.h"

// Splits the first component off the rest of the path. An empty component means the path was
// "/buddies" itself, where only "addbuddy" is accepted; anything else names one buddy.
void ZTemplate::_buddiesAction(const Command& command) {
    std::wstring rest = command.rest;
    const std::wstring buddy = splitComponent(rest, L"/");
    if (buddy.empty()) {
        if (!ZCaseEquals(command.action, L"addbuddy")) {
            ZLOG(L"WARNING Unknown buddy-management action '" << command.action << L"', ignoring.");
            return;
        }
        // The name comes from what the user typed into the store's Add_Buddy_GUID value, not from
        // the command's arguments.
        std::wstring name = ZNormalizeGUID(_instance->get(L"Add_Buddy_GUID"));
        if (name.empty()) {
            ZLOG(L"WARNING Trying to add null buddy, ignoring.");
            _instance->set(L"Add_Buddy_Status", std::wstring(L"You gots to type first, dawg."), false);
            return;
        }
        std::wstring user;
        std::wstring domain;
        ZSplitAddress(name, user, domain);
        // A bare user name gets the service domain; for example "bob" becomes "bob@" followed by
        // ZTEMPLATE_SERVICE_DOMAIN. A name that already has a domain is kept as typed.
        if (domain.empty()) name = user + L"@" + ZTEMPLATE_SERVICE_DOMAIN;
        // The check runs after the domain is completed and ignores case, so the completed name is
        // what is compared with the local user.
        if (ZCaseEquals(name, _instance->get(L"Local_User_GUID"))) {
            _instance->set(L"Add_Buddy_Status", std::wstring(L"Nice try, buddy."), false);
            ZLOG(L"WARNING Trying to add self as buddy, ignoring.");
            return;
        }
        ZLOG(L"ACTIVITY: 'add' to '" << name << L"'");
        ZHTTPHeaders add(L"ADDBUDDY");
        add.set(L"Buddy-GUID", name);
        // The add is only requested here: the SIP service handles ADDBUDDY from its own queue, and
        // the status shows "Verifying..." meanwhile.
        _enqueue(L"ZSIPService_commandQueue", add);
        _instance->set(L"Add_Buddy_Status", std::wstring(L"Verifying..."), false);
        return;
    }
    // A path deeper than one buddy, such as "/buddies/bob/x", leaves "x" in rest and is refused
    // rather than acted on for "bob".
    if (!rest.empty()) {
        ZLOG(L"WARNING Malformed buddy path '" << command.path << L"', ignoring.");
        return;
    }
    _buddyAction(command, buddy);
}

void ZTemplate::_buddyAction(const Command& command, const std::wstring& buddy) {
    const std::wstring& action = command.action;
    // These helpers capture buddy by reference. Notices to the client carry the buddy as
    // User-GUID, while service messages built by toService carry it as Buddy-GUID.
    auto cantTalk = [&](const wchar_t* method) {
        ZHTTPHeaders notice(method);
        notice.set(L"User-GUID", buddy);
        _enqueue(L"ZClient_commandQueue", notice);
    };
    // A talk starts only while local audio capture is online. handsFree is stored as 0 or 1 in
    // Talking_Hands_Free before the buddy's talk is reset to talking.
    auto startTalk = [&](const wchar_t* name, int handsFree) {
        if (_instance->test(L"Audio_Capture_Online")) {
            ZLOG(L"ACTIVITY: '" << name << L"' to buddy '" << buddy << L"'");
            _instance->set(L"Talking_Hands_Free", static_cast<std::int64_t>(handsFree), false);
            _resetBuddyTalk(buddy, true);
        } else {
            ZLOG(L"WARNING Trying to '" << name << L"' to buddy '" << buddy
                                        << L"' but no audio capture configured, ignoring.");
            cantTalk(L"NOTIFYCANTTALK");
        }
    };
    auto toService = [&](const wchar_t* queue, const wchar_t* method) {
        ZHTTPHeaders message(method);
        message.set(L"Buddy-GUID", buddy);
        _enqueue(queue, message);
    };

    if (ZCaseEquals(action, L"talk")) {
        startTalk(L"talk", 0);
    } else if (ZCaseEquals(action, L"starttalkhandsfree")) {
        startTalk(L"starttalkhandsfree", 1);
    } else if (ZCaseEquals(action, L"stoptalkhandsfree")) {
        // This only clears the hands-free flag; it does not call _resetBuddyTalk.
        _instance->set(L"Talking_Hands_Free", static_cast<std::int64_t>(0), false);
    } else if (ZCaseEquals(action, L"reconnect")) {
        ZLOG(L"ACTIVITY: 'reconnect' with buddy '" << buddy << L"'");
        toService(L"ZSIPService_commandQueue", L"RECONNECTBUDDY");
    } else if (ZCaseEquals(action, L"remove")) {
        ZLOG(L"ACTIVITY: 'remove' buddy '" << buddy << L"'");
        toService(L"ZSIPService_commandQueue", L"REMOVEBUDDY");
    } else if (ZCaseEquals(action, L"call")) {
        // A call needs both local capture and the buddy's own "<buddy>_Audio_Enabled" flag. Each
        // missing side sends a different notice to the client.
        if (!_instance->test(L"Audio_Capture_Online")) {
            ZLOG(L"WARNING Trying to 'call' to buddy '" << buddy << L"' but no audio capture configured, ignoring.");
            cantTalk(L"NOTIFYCANTTALK");
        } else if (!_instance->test(buddy + L"_Audio_Enabled")) {
            ZLOG(L"WARNING Trying to 'call' to buddy '"
                 << buddy << L"' but remote side has no audio capture configured, ignoring.");
            cantTalk(L"NOTIFYREMOTECANTTALK");
        } else {
            ZLOG(L"ACTIVITY: 'call' to buddy '" << buddy << L"'");
            // The invite goes out before the store shows "calling". The call window is then opened
            // by running a skin command re-entrantly.
            broadcastToBuddy(buddy, ZHTTPHeaders(L"CALLINVITE"));
            _instance->set(buddy + L"_Call_State", std::wstring(L"calling"), false);
            _instance->set(buddy + L"_Call_Status", L"Calling " + buddy + L"...", false);
            executeCommand(L"(/skin/foreach_call/window_" + buddy + L"?open)", nullptr);
        }
    } else if (ZCaseEquals(action, L"hangup")) {
        // A reason of "done" (compared without case) leaves "Call complete." on show. Any other
        // reason, including none, clears the status line.
        const std::wstring reason = command.argument(L"reason");
        ZLOG(L"ACTIVITY: 'hangup' to buddy '" << buddy << L"' (reason='" << reason << L"')");
        ZHTTPHeaders cancel(L"CALLCANCEL");
        cancel.set(L"Reason", reason);
        broadcastToBuddy(buddy, cancel);
        _instance->clear(buddy + L"_Call_State");
        if (ZCaseEquals(reason, L"done"))
            _instance->set(buddy + L"_Call_Status", std::wstring(L"Call complete."), false);
        else
            _instance->clear(buddy + L"_Call_Status");
        // Hands-free talk is ended through the command engine, so the same stoptalkhandsfree
        // branch above does the work.
        executeCommand(L"(/buddies/" + buddy + L"?stoptalkhandsfree)", nullptr);
    } else if (ZCaseEquals(action, L"pickup")) {
        ZLOG(L"ACTIVITY: 'pickup' to buddy '" << buddy << L"'");
        broadcastToBuddy(buddy, ZHTTPHeaders(L"CALLACCEPT"));
        _instance->set(buddy + L"_Call_State", std::wstring(L"talking"), false);
        _instance->clear(buddy + L"_Call_Status");
        // The talk is started through the command engine, so it passes the same audio-capture
        // check as starttalkhandsfree.
        executeCommand(L"(/buddies/" + buddy + L"?starttalkhandsfree)", nullptr);
    } else if (ZCaseEquals(action, L"chat")) {
        // When the command came from an edit control, its text is sent. Otherwise the "message"
        // argument is used.
        auto* edit = dynamic_cast<IZEditControl*>(command.context);
        const std::wstring text = edit ? edit->getText() : command.argument(L"message");
        ZHTTPHeaders chat(L"CHAT");
        chat.set(L"From", _instance->get(L"Local_User_GUID"));
        chat.set(L"Action", command.argument(L"action"));
        chat.addContent(ZToUTF8(text));
        // Every chat action is broadcast to the buddy. Only "send" is also queued to the skin and
        // appended to the chat log.
        broadcastToBuddy(buddy, chat);
        if (ZCaseEquals(command.argument(L"action"), L"send")) {
            ZLOG(L"ACTIVITY: 'chat' buddy '" << buddy << L"'");
            ZSkinQueueCHAT(_instance, buddy, chat);
            logCHAT(buddy, chat);
        }
    } else if (ZCaseEquals(action, L"chatdone")) {
        ZLOG(L"ACTIVITY: 'chatdone' buddy '" << buddy << L"'");
        broadcastToBuddy(buddy, ZHTTPHeaders(L"CHATDONE"));
    } else if (ZCaseEquals(action, L"chatload")) {
        ZLOG(L"ACTIVITY: 'chatload' buddy '" << buddy << L"'");
        const std::wstring file = chatLogPath(buddy);
        std::string error;
        // The log is opened with the system's handler for its path.
        if (!ZSystemExecute(ZToUTF8(file), std::string(), error)) {
            // A log is only ever appended to: the placeholder goes only into
            // a file that does not exist yet.
            if (!ZFileExists(file)) {
                static const char placeholder[] = "(empty chat log)\r\n";
                ZFileAppend(file, placeholder, sizeof(placeholder) - 1);
            }
            // The open is tried once more after the placeholder step; a second failure is reported
            // to the log and the buddy's chat window.
            if (!ZSystemExecute(ZToUTF8(file), std::string(), error)) _chatLogNotOpened(buddy, error);
        }
    } else if (ZCaseEquals(action, L"sendfile")) {
        const std::wstring path = ZSystemOpenFileDialog(L"Please choose the file to send to " + buddy);
        std::wstring folder;
        std::wstring name;
        ZPathSplit(path, folder, name);
        // A file is sent only when a path was chosen, the file exists and the path has a file-name
        // part. The options window then opens on its file page.
        if (!path.empty() && ZFileExists(path) && !name.empty()) {
            ZLOG(L"ACTIVITY: 'sendfile'");
            ZHTTPHeaders send(L"SENDFILE");
            send.set(L"Filename", name);
            send.set(L"Path", path);
            broadcastToBuddy(buddy, send);
            executeCommand(L"(/skin/window_options/copy/border/inside/wizard?jump+target=file;/skin/window_options?open)",
                           nullptr);
        } else {
            ZLOG(L"WARNING Cannot send file '" << path << L"', ignoring.");
        }
    } else if (ZCaseEquals(action, L"showscreen")) {
        ZLOG(L"ACTIVITY: 'showscreen' to buddy '" << buddy << L"'");
        broadcastToBuddy(buddy, ZHTTPHeaders(L"SHARESCREEN"));
    } else if (ZCaseEquals(action, L"showwindow")) {
        // A nonzero id shares that window directly: it is brought to the front, then named in
        // Window-ID. Otherwise a menu of the open windows is built.
        const auto id = static_cast<std::uint32_t>(ZToInt64(command.argument(L"id")));
        if (id != 0) {
            ZLOG(L"ACTIVITY: 'showwindow' to buddy '" << buddy << L"'");
            ZScreenSetForegroundWindow(id);
            ZHTTPHeaders share(L"SHARESCREEN");
            share.set(L"Window-ID", std::to_wstring(id));
            broadcastToBuddy(buddy, share);
            return;
        }
        std::map<std::uint32_t, std::wstring> windows;
        ZScreenGetWindowList(windows);
        if (windows.empty()) {
            ZLOG(L"WARNING Cannot share window because no windows found, ignoring.");
            return;
        }
        std::wstring menu;
        // Each window becomes one labelled entry of a command list. Parentheses are removed from
        // titles because they enclose each command. For example, window 42 titled "Notes (draft)"
        // for bob gives "Show 'Notes draft'(/buddies/bob?showwindow+id=42);".
        for (const auto& [windowId, title] : windows)
            menu += L"Show '" + ZRemoveChars(title, L"()") + L"'(/buddies/" + buddy + L"?showwindow+id=" +
                    std::to_wstring(windowId) + L");";
        // Choosing an entry comes back here with its id set, taking the direct branch above.
        executeCommand(menu, nullptr);
    } else if (ZCaseEquals(action, L"setremotecontrol")) {
        const std::wstring enable = command.argument(L"enable");
        ZLOG(L"ACTIVITY: 'setremotecontrol' to buddy '" << buddy << L"' (enable=" << enable << L")");
        // The enable argument is passed on unchanged; this branch does not check its value.
        ZHTTPHeaders control(L"SETREMOTECONTROL");
        control.set(L"Buddy-GUID", buddy);
        control.set(L"Enable", enable);
        _enqueue(L"ZScreenService_commandQueue", control);
    } else if (ZCaseEquals(action, L"stopscreenfrom")) {
        ZLOG(L"ACTIVITY: 'stopscreenfrom' from buddy '" << buddy << L"'");
        // Closing a received screen and closing a sent screen are separate requests to the screen
        // service, told apart only by method.
        toService(L"ZScreenService_commandQueue", L"CLOSERECV");
    } else if (ZCaseEquals(action, L"stopscreento")) {
        ZLOG(L"ACTIVITY: 'stopscreento' to buddy '" << buddy << L"'");
        toService(L"ZScreenService_commandQueue", L"CLOSESEND");
    } else {
        ZLOG(L"WARNING Unknown buddy action '" << action << L"', ignoring.");
    }
}
