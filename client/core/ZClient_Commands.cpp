// What the client does with the services' notifications and with the
// requests a buddy's device broadcasts to it while online: store variables,
// skin commands, balloons and commands for the screen and file services.
// Also the hotkey of a new buddy and the tray menu.
#include <algorithm>
#include <vector>

#include "ZClient.h"
#include "ZInstance.h"
#include "ZPortable.h"
#include "ZSessionHelpers.h"
#include "ZUtil.h"

namespace {

// The stored Video_Privacy_Choice_Mode is compared with this text as a whole, ignoring case, and
// the tray menu writes one of these two texts back.
const wchar_t kPublicMode[] = L"Public - Allow some people to see me";
const wchar_t kPrivateMode[] = L"Private - Allow nobody to see me";
// This command text jumps the options wizard to its file page and then opens the options window.
// It runs when balloon 4 is clicked and after a file offer is accepted.
const wchar_t kFilePage[] =
    L"(/skin/window_options/copy/border/inside/wizard?jump+target=file;/skin/window_options?open)";
// The same two steps, for the audio page; it runs when balloon 7 is clicked.
const wchar_t kAudioPage[] =
    L"(/skin/window_options/copy/border/inside/wizard?jump+target=audio;/skin/window_options?open)";

// The last piece of a path split at '\' or '/', trimmed; the whole text when
// there is none.
std::wstring lastPathPiece(const std::wstring& path) {
    // Example: "C:\dl/report.pdf" splits into "C:", "dl" and "report.pdf", and the last piece is
    // returned. A path made only of separators yields no pieces and is returned whole.
    std::list<std::wstring> pieces;
    ZTokenize(pieces, path, L"\\/");
    return pieces.empty() ? path : pieces.back();
}

}  // namespace

// Runs on NEWBUDDY in every state. A buddy with no stored "<buddy>_Hotkey" gets nothing.
void ZClient::_assignHotkey(const ZHTTPHeaders& eventHeaders) {
    ZTRACE();
    const std::wstring buddy = eventHeaders.get(L"Buddy-GUID");
    // The GUID is checked before it becomes part of a store name and a command text.
    if (!ZSIPIsUserGUID(buddy)) {
        ZLOG(_context() << L"WARNING Invalid buddy '" << ZSIPPrintable(buddy) << L"' in 'NEWBUDDY', ignoring.");
        return;
    }
    if (!_instance->isSet(buddy + L"_Hotkey")) return;
    const std::wstring hotkey = _instance->get(buddy + L"_Hotkey");
    ZLOGC('c', _context() << L"Assigning hotkey '" << hotkey << L"' to '" << buddy << L"'");
    // The assign command reads the key from Working_Hotkey, so the key must be stored before the
    // command runs. Afterwards the field goes back to its prompt text.
    _instance->set(L"Working_Hotkey", hotkey, false);
    _execute(L"(/system?assignhotkey+name=" + buddy + L")");
    _instance->set(L"Working_Hotkey", std::wstring(L"    (click here and press keys)"), false);
}

// Returns true for anything dealt with, including notifications dropped for a bad User-GUID. False
// sends _onInput on to its fallbacks: the buddy list, the tray menu or a warning. Each number
// passed to _bubble below matches a case of the final switch: 4 opens the file page, 5 unmutes, 6
// raises the volume, 7 opens the audio page, and 9 starts talking.
bool ZClient::_onNotification(int eventID, const std::wstring& method, const ZHTTPHeaders& eventHeaders) {
    ZTRACE();
    const std::wstring user = eventHeaders.get(L"User-GUID");
    const bool userNeeded = ZCaseEquals(method, L"LISTENINGTO") || ZCaseEquals(method, L"NOTIFYCANTTALK") ||
                            ZCaseEquals(method, L"NOTIFYREMOTECANTTALK");
    // Only these three methods put the user into a balloon text, so only they require a valid
    // GUID.
    if (userNeeded && !ZSIPIsUserGUID(user)) {
        ZLOG(_context() << L"WARNING Invalid 'User-GUID' '" << ZSIPPrintable(user) << L"' in '" << method
                        << L"', ignoring.");
        return true;
    }
    if (ZCaseEquals(method, L"LISTENINGTO")) {
        // Mute is checked first, so muted speakers get only the mute balloon. A volume of exactly
        // 0.1 does not count as very low.
        if (_sources.getMute()) {
            _bubble(L"Speakers are muted",
                    L"You cannot hear " + user +
                        L" talking because your speakers are muted.  Click here to unmute your speakers.",
                    5);
        } else if (_sources.getVolume() < 0.1f) {
            _bubble(L"Volume is very low",
                    L"You might be unable to hear " + user +
                        L" talking because your volume is set very low.  Click here to bump up your volume.",
                    6);
        }
        return true;
    }
    if (ZCaseEquals(method, L"NOTIFYCANTTALK")) {
        // The mismatch is logged and the balloon is still shown.
        if (_instance->test(L"Audio_Capture_Online")) {
            ZLOG(_context() << L"WARNING: Assertion failed. (!_instance->test( L\"Audio_Capture_Online\" ))");
        }
        _bubble(L"No microphone configured",
                L"You cannot talk to " + user +
                    L" because you have no microphone configured.  Click here to configure your audio.",
                7);
        return true;
    }
    if (ZCaseEquals(method, L"NOTIFYREMOTECANTTALK")) {
        // Stored so that case 9 can read back which user to start hands-free talk with.
        _instance->set(L"ZCE_ICONPTT_Buddy", user, false);
        _bubble(L"Buddy has no microphone configured",
                L"You cannot call " + user +
                    L" because your buddy has no microphone configured.  Click here to 'push to talk'.",
                9);
        return true;
    }
    if (ZCaseEquals(method, L"DEVICEBROADCAST")) return _onDeviceBroadcast(eventHeaders);
    const bool received = ZCaseEquals(method, L"RECVFILECOMPLETE");
    if (received || ZCaseEquals(method, L"SENDFILECOMPLETE")) {
        const std::wstring file = lastPathPiece(eventHeaders.get(L"Path"));
        // The buddy is named as the other balloons name one, not by the
        // device's identity.
        std::wstring buddy = eventHeaders.get(L"Buddy-Device-GUID");
        std::wstring user;
        std::wstring deviceGUID;
        // If the split fails, the whole Buddy-Device-GUID is named.
        if (ZSIPSplitBuddyDeviceGUID(buddy, user, deviceGUID)) buddy = user;
        // A transfer that was cancelled or failed its check is not a file
        // received or sent.
        const std::wstring outcome = eventHeaders.get(L"Outcome");
        // A missing Outcome counts as done. Any other outcome shows no balloon but is still
        // reported as handled.
        if (!outcome.empty() && !ZCaseEquals(outcome, L"Done")) return true;
        const std::wstring text = received ? L"You have received '" + file + L"' from " + buddy
                                           : L"You have sent '" + file + L"' to " + buddy;
        _bubble(L"File transfer complete", text + L".  Click here to open the file transfer dialog.", 4);
        return true;
    }
    // Reached only when no method above matched: these are event numbers, not methods.
    switch (eventID) {
        case 4:
            _activity(L"SHOWTRANSFER");
            _execute(kFilePage);
            return true;
        case 5:
            _activity(L"UNMUTE");
            _sources.setMute(false);
            return true;
        case 6:
            _activity(L"BUMPVOLUME");
            _sources.setVolume(0.5f);
            return true;
        case 7:
            _activity(L"CONFIGAUDIO");
            _execute(kAudioPage);
            return true;
        case 9: {
            const std::wstring buddy = _instance->get(L"ZCE_ICONPTT_Buddy");
            // An empty name is logged, and the command still runs with it.
            if (buddy.empty()) ZLOG(_context() << L"WARNING: Assertion failed. (!buddy.empty( ))");
            _execute(L"(/buddies/" + buddy + L"?starttalkhandsfree)");
            return true;
        }
        default:
            return false;
    }
}

// A buddy's chats pass at a steady rate after a burst; a flood is dropped
// with one warning, and ends once the buddy has been quiet long enough to
// fill the burst again. The budget fills by the steady clock: a wall clock
// set back would otherwise silence the buddy for as long.
bool ZClient::_admitChat(const std::wstring& buddy) {
    // Budgets are keyed by the lowercased name, so case variants of one buddy share one budget.
    ChatBudget& budget = _chatBudgets[ZToLower(buddy)];
    const std::int64_t now = _steadyNow();
    // A budget whose last is zero gets no refill on this call. Example: at 2 per second, 3 seconds
    // of quiet add 3000000 * 2 / 1e6 = 6 tokens, capped at 20.
    if (budget.last)
        budget.tokens = std::min<double>(
            ZCHAT_BURST, budget.tokens + static_cast<double>(now - budget.last) * ZCHATS_PER_SECOND / 1e6);
    budget.last = now;
    // Flooding ends only when the budget is full again. From empty that takes 10 s of quiet, so a
    // flood logs one warning even if single chats get through during it.
    if (budget.tokens >= ZCHAT_BURST) budget.flooding = false;
    if (budget.tokens >= 1) {
        budget.tokens -= 1;
        return true;
    }
    if (!budget.flooding)
        ZLOG(_context() << L"WARNING Too many chats from '" << buddy << L"', dropping them for a while.");
    budget.flooding = true;
    return false;
}

// Returns false for a rejected sender, a malformed or unreadable payload, or an unknown method,
// and true otherwise, including for chats the rate limit dropped.
bool ZClient::_onDeviceBroadcast(const ZHTTPHeaders& eventHeaders) {
    ZTRACE();
    const std::wstring buddy = eventHeaders.get(L"From");
    const std::wstring deviceGUID = eventHeaders.get(L"From-Device-GUID");
    // These names go into commands, store names and file names.
    if (!ZSIPIsUserGUID(buddy) || !ZSIPIsDeviceGUID(deviceGUID)) {
        ZLOG(_context() << L"WARNING Received 'DEVICEBROADCAST' from invalid sender '" << ZSIPPrintable(buddy) << L"@"
                        << ZSIPPrintable(deviceGUID) << L"', ignoring.");
        return false;
    }
    const std::wstring device = ZComposeAddress(buddy, deviceGUID);
    const std::wstring sendFrom = _instance->get(device + L"_Send_From");
    const std::wstring sendTo = _instance->get(device + L"_Send_To");
    const std::wstring recvFrom = _instance->get(device + L"_Recv_From");
    // Missing route addresses are only logged; handling goes on with empty values.
    if (sendFrom.empty() || sendTo.empty() || recvFrom.empty())
        ZLOG(_context() << L"WARNING: Assertion failed. (!sendFrom.empty( ) && !sendTo.empty( ) && "
                           L"!recvFrom.empty( ))");
    if (!eventHeaders.hasContent()) {
        ZLOG(_context() << L"WARNING Received malformed 'DEVICEBROADCAST' from '" << buddy << L"', ignoring.");
        return false;
    }
    ZHTTPHeaders inner;
    // A result of zero or less from deserialize is treated as a failure.
    if (inner.deserialize(eventHeaders.getContent(0)) <= 0) {
        ZLOG(_context() << L"WARNING Unable to deserialize payload via 'DEVICEBROADCAST' from '" << buddy
                        << L"', ignoring.");
        return false;
    }
    const std::wstring method = inner.getMethod();
    if (ZCaseEquals(method, L"CALLINVITE")) {
        _instance->set(buddy + L"_Call_State", std::string("ringing"), false);
        _instance->set(buddy + L"_Call_Status", buddy + L" is calling.", false);
        _execute(L"(/skin/foreach_call/window_" + buddy + L"?open)");
        ZSoundPlay(L"phone.wav");
    } else if (ZCaseEquals(method, L"CALLCANCEL")) {
        _instance->set(buddy + L"_Call_State", std::string("declined"), false);
        _execute(L"(/buddies/" + buddy + L"?stoptalkhandsfree)");
        const std::wstring reason = inner.get(L"Reason");
        // Reason "chat" swaps the call window for the chat window. "done" and any other reason
        // only set the status text.
        if (ZCaseEquals(reason, L"chat")) {
            _execute(L"(/skin/foreach_call/window_" + buddy + L"?close)");
            _execute(L"(/skin/foreach_chat/window_" + buddy + L"?open)");
        } else if (ZCaseEquals(reason, L"done")) {
            _instance->set(buddy + L"_Call_Status", buddy + L" is done.", false);
        } else {
            _instance->set(buddy + L"_Call_Status", buddy + L" has declined.", false);
        }
    } else if (ZCaseEquals(method, L"CALLACCEPT")) {
        _instance->set(buddy + L"_Call_State", std::string("talking"), false);
        _instance->clear(buddy + L"_Call_Status");
        _execute(L"(/buddies/" + buddy + L"?starttalkhandsfree)");
    } else if (ZCaseEquals(method, L"CHATDONE")) {
        _execute(L"(/skin/foreach_chat/window_" + buddy + L"?close)");
    } else if (ZCaseEquals(method, L"CHAT")) {
        const std::wstring action = inner.get(L"Action");
        if (ZCaseEquals(action, L"send")) {
            // A dropped chat still returns true, so _onInput logs no second, "ignored input"
            // warning for it.
            if (!_admitChat(buddy)) return true;
            // The sender is the device that sent it, whatever the message says.
            inner.set(L"From", buddy);
            // The chat is queued before the typing status is cleared and the line is logged.
            ZSkinQueueCHAT(_instance, buddy, inner);
            _instance->clear(buddy + L"_Chat_Status");
            _template->logCHAT(buddy, inner);
        } else if (ZCaseEquals(action, L"start")) {
            _instance->set(buddy + L"_Chat_Status", buddy + L" is typing...", false);
        } else if (ZCaseEquals(action, L"cancel")) {
            _instance->clear(buddy + L"_Chat_Status");
        } else {
            ZLOG(_context() << L"WARNING Invalid chat action '" << ZSIPPrintable(action) << L"', ignoring.");
        }
    } else if (ZCaseEquals(method, L"SENDFILE")) {
        _onFileOffer(buddy, device, inner);
    } else if (ZCaseEquals(method, L"CANCELSENDFILE")) {
        ZHTTPHeaders cancel(L"CANCEL");
        // The offer's File-ID is read as a number and sent as text; for example, 42 becomes
        // "File#42".
        cancel.set(L"File-ID", L"File#" + ZToString(inner.calc64(L"File-ID")));
        _instance->enqueue(L"ZFileService_commandQueue", cancel.serialize());
    } else if (ZCaseEquals(method, L"SHARESCREEN")) {
        ZLOGC('c', _context() << L"Receiving screen share from '" << buddy << L"'");
        // Every header of the offer is kept. Only the method, buddy and the three route addresses
        // are overwritten.
        ZHTTPHeaders open(inner);
        open.setMethod(L"OPENRECV");
        open.set(L"Buddy-GUID", buddy);
        open.set(L"Send-To", sendTo);
        open.set(L"Send-From", sendFrom);
        open.set(L"Recv-From", recvFrom);
        _instance->enqueue(L"ZScreenService_commandQueue", open.serialize());
    } else {
        ZLOG(_context() << L"WARNING Received unknown request '" << ZSIPPrintable(method) << L"' via 'DEVICEBROADCAST' from '"
                        << buddy << L"', ignoring.");
        return false;
    }
    return true;
}

void ZClient::_onFileOffer(const std::wstring& buddy, const std::wstring& device, const ZHTTPHeaders& inner) {
    ZTRACE();
    // While the dialog is open, _modal is above zero, and _onInput then holds back the deferred
    // work until a later input finds it zero.
    ++_modal;
    const std::wstring path =
        _sources.saveFileDialog(L"Please choose where to save the file from " + buddy, inner.get(L"Filename"));
    --_modal;
    ZHTTPHeaders copy(inner);
    // An empty path means no place was chosen. The buddy gets the offer's own headers back under
    // CANCELSENDFILE.
    if (path.empty()) {
        copy.setMethod(L"CANCELSENDFILE");
        _template->broadcastToBuddy(buddy, copy);
        return;
    }
    copy.setMethod(L"RECVFILE");
    copy.set(L"Path", path);
    copy.set(L"Send-From", _instance->get(device + L"_Send_From"));
    copy.set(L"Send-To", _instance->get(device + L"_Send_To"));
    // The sender's packets may come by the other leg of the route; the file
    // service takes them from these two addresses only.
    copy.set(L"Recv-From", _instance->get(device + L"_Recv_From"));
    // Puts the sending device into the service command.
    copy.set(L"Buddy-Device-GUID", device);
    _instance->enqueue(L"ZFileService_commandQueue", copy.serialize());
    _execute(kFilePage);
}

void ZClient::_showTrayMenu() {
    ZTRACE();
    // The mode text decides both the fifth label and which mode that choice switches to.
    const bool isPublic = ZCaseEquals(_instance->get(L"Video_Privacy_Choice_Mode"), kPublicMode);
    const std::vector<std::wstring> labels = {
        L"&Show Buddylist", L"&Add Buddy", L"&Options", L"&Reconnect",
        isPublic ? L"Go P&rivate (disable video)" : L"Go P&ublic (see and be seen)", L"E&xit"};
    // The menu is modal in the same way as the save dialog, for the same reason.
    ++_modal;
    const int choice = ZMenuExecute(labels);
    --_modal;
    // Choices are indexes into labels. Any other value does nothing.
    switch (choice) {
        case 0: _showBuddyList(); break;
        case 1: _execute(L"(/skin/window_addbuddy?open)"); break;
        case 2: _execute(L"(/skin/window_options?open)"); break;
        case 3: _execute(L"(/system?reconnect)"); break;
        case 4:
            _instance->set(L"Video_Privacy_Choice_Mode", std::wstring(isPublic ? kPrivateMode : kPublicMode), false);
            // Switches the stored mode, then asks the account to update capture.
            _execute(L"(/account?updatecapture)");
            break;
        // Closes the buddy list and exits, in one command group.
        case 5: _execute(L"(/skin/window_buddylist?close;/system?exit)"); break;
        default: break;
    }
}
