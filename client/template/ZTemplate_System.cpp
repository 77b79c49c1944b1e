// Account, device, file-service and system actions.
#include "ZHTTPHeaders.h"
#include "ZInstance.h"
#include "ZNonPortable_Hotkey.h"
#include "ZNonPortable_Thread.h"
#include "ZPortable_Parse.h"
#include "ZPortable_Text.h"
#include "ZTemplate.h"
#include "ZTemplateNode.h"
#include "ZTemplateNodeKinds.h"
#include "ZUtil.h"

namespace {

// Letters, digits, "-", "_", "@" and "." only.
bool validIdentifier(const std::wstring& text) { return ZCaseEquals(text, ZNormalizeGUID(text)); }

// A name for a new account must pass the identifier test and also contain no "@", so it is a bare
// user part with no domain.
bool validUserName(const std::wstring& text) {
    return validIdentifier(text) && text.find(L'@') == std::wstring::npos;
}

}  // namespace

// Dispatches on command.action, ignoring case. "new" and "login" check the sign-in fields in the
// store, then either queue LOGON for the client or write the reason to Logon_Status.
// "updatecapture" only forwards to the SIP service, and any other action is only logged.
void ZTemplate::_accountAction(const Command& command) {
    const std::wstring& action = command.action;
    if (ZCaseEquals(action, L"new")) {
        const bool haveName = _instance->isSet(L"Local_Username");
        const bool havePassword = _instance->isSet(L"Local_Password");
        const bool haveEmail = _instance->isSet(L"Local_Email");
        // Creating an account needs all three fields set and a valid name. Local_User_GUID is
        // cleared first, so the store holds no earlier GUID when the client takes the LOGON.
        if (haveName && validUserName(_instance->get(L"Local_Username")) && havePassword && haveEmail) {
            _instance->clear(L"Local_User_GUID");
            executeCommand(L"(/skin/window_new?close)", nullptr);
            _enqueue(L"ZClient_commandQueue", ZHTTPHeaders(L"LOGON"));
            return;
        }
        // The status names the first missing field, checked in the order email, name, password.
        // Only when all three are set does it blame the name. For example, a name and password
        // with no email reports "Missing email" even if the name is also invalid.
        const wchar_t* status = !haveEmail      ? L"-- Missing email --"
                                : !haveName     ? L"-- Missing username --"
                                : !havePassword ? L"-- Missing password --"
                                                : L"-- Invalid name (a-z0-9_.-) --";
        _instance->set(L"Logon_Status", std::wstring(status), false);
        ZLOG(L"WARNING Cannot 'new': '" << status << L"'");
    } else if (ZCaseEquals(action, L"login")) {
        const bool haveGuid = _instance->isSet(L"Local_User_GUID");
        const bool havePassword = _instance->isSet(L"Local_Password");
        // Signing in needs a GUID and a password set, and the GUID must pass the identifier test,
        // which, unlike a new name, allows "@".
        if (haveGuid && havePassword && validIdentifier(_instance->get(L"Local_User_GUID"))) {
            // The GUID is written back in normalized form. When it has no domain, the service
            // domain is appended, so "kim" is stored as "kim@" followed by
            // ZTEMPLATE_SERVICE_DOMAIN.
            const std::wstring guid = ZNormalizeGUID(_instance->get(L"Local_User_GUID"));
            _instance->set(L"Local_User_GUID", guid, false);
            std::wstring user;
            std::wstring domain;
            ZSplitAddress(guid, user, domain);
            if (domain.empty()) _instance->set(L"Local_User_GUID", user + L"@" + ZTEMPLATE_SERVICE_DOMAIN, true);
            executeCommand(L"(/skin/window_login?close)", nullptr);
            _enqueue(L"ZClient_commandQueue", ZHTTPHeaders(L"LOGON"));
            return;
        }
        // One message covers both a missing name and a missing password; any other failure here is
        // an invalid GUID.
        const wchar_t* status =
            (!haveGuid || !havePassword) ? L"-- Missing name or password --" : L"-- Invalid name (a-z0-9@_.-) --";
        _instance->set(L"Logon_Status", std::wstring(status), false);
        ZLOG(L"WARNING Cannot 'login': '" << status << L"'");
    } else if (ZCaseEquals(action, L"updatecapture")) {
        ZLOG(L"ACTIVITY: Updating preferences");
        _enqueue(L"ZSIPService_commandQueue", ZHTTPHeaders(L"UPDATECAPTURE"));
    } else {
        ZLOG(L"WARNING Unknown account action '" << action << L"', ignoring.");
    }
}

// command.rest names the device and must be "audio" or "video", ignoring case. The word is spliced
// into the message method exactly as written, so "Video" with startpreview queues
// "STARTVideoPREVIEW".
void ZTemplate::_deviceAction(const Command& command) {
    const std::wstring& device = command.rest;
    if (!ZCaseEquals(device, L"audio") && !ZCaseEquals(device, L"video")) {
        ZLOG(L"WARNING Tried to address non-existent device '" << command.path << L"', ignoring.");
        return;
    }
    const std::wstring& action = command.action;
    if (ZCaseEquals(action, L"startpreview")) {
        _enqueue(L"ZVideoCaptureService_commandQueue", ZHTTPHeaders(L"START" + device + L"PREVIEW"));
    } else if (ZCaseEquals(action, L"stoppreview")) {
        _enqueue(L"ZVideoCaptureService_commandQueue", ZHTTPHeaders(L"STOP" + device + L"PREVIEW"));
    } else if (ZCaseEquals(action, L"reset")) {
        // A reset is taken only when the command comes from a list control. START carries both
        // capture devices from the store, whichever device was named.
        if (!dynamic_cast<IZListControl*>(command.context)) {
            ZLOG(L"WARNING Tried to 'reset' device '" << device << L"' from non-list source, ignoring.");
            return;
        }
        ZHTTPHeaders start(L"START");
        start.set(L"Video_Capture_Device", _instance->get(L"Video_Capture_Device"));
        start.set(L"Audio_Capture_Device", _instance->get(L"Audio_Capture_Device"));
        _enqueue(L"ZVideoCaptureService_commandQueue", start);
    } else {
        ZLOG(L"WARNING Unknown '" << command.path << L"' action '" << action << L"', ignoring.");
    }
}

// Only "open" and "cancel" are accepted, ignoring case. Either one sends the selected item as
// File-ID to the file service.
void ZTemplate::_fileServiceAction(const Command& command) {
    const std::wstring& action = command.action;
    const bool open = ZCaseEquals(action, L"open");
    if (!open && !ZCaseEquals(action, L"cancel")) {
        ZLOG(L"WARNING Unrecognized fileservice action '" << action << L"', ignoring.");
        return;
    }
    // With nothing selected, no message is queued.
    if (command.selection.empty()) {
        ZLOG(L"WARNING Unable to '" << (open ? L"OPEN" : L"CANCEL") << L"' because nothing selected, ignoring.");
        return;
    }
    ZHTTPHeaders message(open ? L"OPEN" : L"CANCEL");
    message.set(L"File-ID", command.selection);
    _enqueue(L"ZFileService_commandQueue", message);
}

// Each action that goes offline queues LOGOFF and sets the three flags (reconnect, exit, restart)
// as one combination: exit is (0,1,0), reconnect is (1,0,0), signout is (0,0,0) and restart is
// (0,1,1).
void ZTemplate::_systemAction(const Command& command) {
    const std::wstring& action = command.action;
    auto logoff = [&](int reconnect, int exit, int restart) {
        _enqueue(L"ZClient_commandQueue", ZHTTPHeaders(L"LOGOFF"));
        _instance->set(L"Reconnect_When_Offline", static_cast<std::int64_t>(reconnect), false);
        _instance->set(L"Exit_When_Offline", static_cast<std::int64_t>(exit), false);
        _instance->set(L"Restart_On_Exit", static_cast<std::int64_t>(restart), false);
    };
    if (ZCaseEquals(action, L"exit")) {
        logoff(0, 1, 0);
    } else if (ZCaseEquals(action, L"reconnect")) {
        ZLOG(L"ACTIVITY: RECONNECT");
        logoff(1, 0, 0);
    } else if (ZCaseEquals(action, L"signout")) {
        // Back to the sign-in window with the name kept: the password is
        // forgotten, so the next start does not sign in on its own. The
        // next sign-in shows the buddy list as the first one of the run did.
        ZLOG(L"ACTIVITY: SIGNOUT");
        logoff(0, 0, 0);
        _instance->clear(L"Local_Password");
        _instance->clear(L"Logon_Status");
        _instance->clear(L"First_Logon_Complete");
        _instance->save();
    } else if (ZCaseEquals(action, L"restart")) {
        ZLOG(L"ACTIVITY: RESTART");
        logoff(0, 1, 1);
    } else if (ZCaseEquals(action, L"delayrestart")) {
        ZLOG(L"ACTIVITY: DELAYRESTART");
        // The argument is cut to its low 32 bits and read back as signed, so delay stays within
        // the int32 range and delay * 1000000 cannot overflow 64 bits. For example, "5" adds
        // 5000000 to now(), while "4294967295" wraps to -1 and sets a time 1000000 before now().
        const std::int64_t delay =
            static_cast<std::int32_t>(static_cast<std::uint32_t>(ZToInt64(command.argument(L"delay"))));
        _restartTime = now() + delay * 1000000;
        _countdownOpen = false;
    } else if (ZCaseEquals(action, L"setlogfilter")) {
        // The filter comes from the Log_Filter field, not from the command, and Debug_Result
        // echoes what was applied.
        const std::wstring filter = _instance->get(L"Log_Filter");
        ZLOG(L"ACTIVITY: SETLOGFILTER(" << filter << L")");
        ZLogSetFilter(ZToUTF8(filter));
        _instance->set(L"Debug_Result", L"Set log filter to '" + filter + L"'  ", false);
    } else if (ZCaseEquals(action, L"getvalue")) {
        // The store field named by Debug_Name is read, whatever name it holds, and its value is
        // copied into Debug_Value and echoed in Debug_Result.
        const std::wstring name = _instance->get(L"Debug_Name");
        ZLOG(L"ACTIVITY: GETVALUE(" << name << L")");
        const std::wstring value = _instance->get(name);
        _instance->set(L"Debug_Value", value, false);
        _instance->set(L"Debug_Result", L"Getting '" + name + L"' = '" + value + L"'  ", false);
    } else if (ZCaseEquals(action, L"setvalue")) {
        // This is the reverse of getvalue: Debug_Value is written into the field named by
        // Debug_Name, with no check on the name.
        const std::wstring name = _instance->get(L"Debug_Name");
        const std::wstring value = _instance->get(L"Debug_Value");
        ZLOG(L"ACTIVITY: SETVALUE('" << name << L"'='" << value << L"')");
        _instance->set(name, value, false);
        _instance->set(L"Debug_Result", L"Setting '" + name + L"' = '" + value + L"'  ", false);
    } else if (ZCaseEquals(action, L"set")) {
        // Name and value come from the command's arguments. An empty name is refused, but an empty
        // value is stored as given.
        const std::wstring name = command.argument(L"name");
        const std::wstring value = command.argument(L"value");
        if (name.empty()) {
            ZLOG(L"WARNING Cannot set value '" << value << L"' because no name specificed; ignoring.");
            return;
        }
        ZLOG(L"ACTIVITY: SET('" << name << L"'='" << value << L"')");
        _instance->set(name, value, false);
    } else if (ZCaseEquals(action, L"assignhotkey")) {
        _assignHotkey(command);
    } else if (ZCaseEquals(action, L"clearhotkey")) {
        _clearHotkey(command);
    } else if (ZCaseEquals(action, L"uploadlogfile")) {
        ZLOG(L"ACTIVITY: UPLOADLOGFILE");
        // The log is closed and reopened before LOGFILES are requested, and
        // Exit_When_Logfiles_Uploaded is set to 0 so the upload is not followed by an exit.
        std::string archived;
        ZLogClose(archived, false);
        ZLogOpen(L"zandrel", false);
        _instance->set(L"Exit_When_Logfiles_Uploaded", static_cast<std::int64_t>(0), false);
        _enqueue(L"ZLogfileService_commandQueue", ZHTTPHeaders(L"UPLOADLOGFILES"));
    } else if (ZCaseEquals(action, L"bugreport")) {
        // An empty report only sets a prompt in the status. Otherwise BUGREPORT is queued and the
        // uploadlogfile action runs through executeCommand, so the logs are sent as well.
        const std::wstring report = _instance->get(L"Bug_Report");
        if (report.empty()) {
            _instance->set(L"Bug_Report_Status", std::wstring(L"Please enter bug report or suggestion."), false);
            return;
        }
        ZLOG(L"ACTIVITY: BUGREPORT(" << report << L")");
        _instance->set(L"Bug_Report_Status", std::wstring(L"Uploading report..."), false);
        _enqueue(L"ZSIPService_commandQueue", ZHTTPHeaders(L"BUGREPORT"));
        executeCommand(L"(/system?uploadlogfile)", nullptr);
    } else if (ZCaseEquals(action, L"logcallstack")) {
        // The selection names a thread. An empty selection, or a name that no thread has (id 0),
        // only logs a warning.
        const ZThreadId thread = command.selection.empty() ? 0 : ZThreadFindByName(command.selection);
        if (thread)
            ZCallStackDump(static_cast<std::uint32_t>(thread));
        else
            ZLOG(L"WARNING Unknown thread '" << command.selection << L"', cannot log call stack; ignoring.");
    } else {
        ZLOG(L"WARNING Unknown system action '" << action << L"', ignoring.");
    }
}

// The name comes from the selection, or from the "name" argument when nothing is selected. The
// store variable is name + "_Hotkey", so "Answer" uses "Answer_Hotkey".
void ZTemplate::_assignHotkey(const Command& command) {
    const std::wstring name = command.selection.empty() ? command.argument(L"name") : command.selection;
    if (name.empty()) {
        ZLOG(L"WARNING Trying to assign hotkey, but nothing selected");
        return;
    }
    const std::wstring keys = _instance->get(L"Working_Hotkey");
    const std::wstring variable = name + L"_Hotkey";
    // Any key held under this variable is released before the new one is opened, so one name never
    // holds two registrations. With an empty Working_Hotkey, the old key is released and nothing
    // replaces it, while the stored combination and status stay as they were.
    auto held = _hotkeys.find(variable);
    if (held != _hotkeys.end()) {
        ZSystemHotkeyClose(held->second);
        _hotkeys.erase(held);
    }
    ZHotkey* hotkey = keys.empty() ? nullptr : ZSystemHotkeyOpen(keys, name);
    // Only a successfully opened key is kept in _hotkeys, stored under the variable, and has its
    // failure status cleared.
    if (hotkey) {
        _hotkeys[variable] = hotkey;
        _instance->set(variable, keys, true);
        _instance->clear(variable + L"_Status");
    } else if (!keys.empty()) {
        // The user's stored combination stays: the failure (another program
        // holds the keys, or they name no key) shows only in the status.
        _instance->set(variable + L"_Status", std::wstring(L"<key combination in use>"), false);
    }
}

// Takes the name the same way as _assignHotkey. Both store entries are cleared even when no key
// was held under the variable.
void ZTemplate::_clearHotkey(const Command& command) {
    const std::wstring name = command.selection.empty() ? command.argument(L"name") : command.selection;
    if (name.empty()) {
        ZLOG(L"WARNING Trying to clear hotkey, but nothing selected");
        return;
    }
    const std::wstring variable = name + L"_Hotkey";
    auto held = _hotkeys.find(variable);
    if (held != _hotkeys.end()) {
        ZSystemHotkeyClose(held->second);
        _hotkeys.erase(held);
    }
    _instance->clear(variable);
    _instance->clear(variable + L"_Status");
}
