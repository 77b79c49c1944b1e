/*
 * Keeps the device sessions of one buddy, keyed by device identifier and owned by this object
 * until reset deletes them. A device is created when an invitation, a response or an INVITE answer
 * names it, subject to an identifier check and ZSIP_MAX_DEVICES. Incoming requests and responses
 * are routed to the device their headers name. update advances every device, publishes the buddy's
 * Online, Offline and chat status values, and hands each DEVICEBROADCAST from the buddy's own
 * command queue to every device.
 */
#include "ZBuddySession.h"

#include <list>

#include "ZDeviceSession.h"
#include "ZInstance.h"
#include "ZPortable.h"
#include "ZSessionHelpers.h"

// Each log line is prefixed with the local and buddy identifiers. The category variant builds the
// line only when the category is enabled, and the do/while lets it stand as one statement after an
// if.
#define ZBUDDY_LOG(...) ZLOGCTX(_context(), __VA_ARGS__)
#define ZBUDDY_LOGC(category, ...)                                             \
    do {                                                                       \
        if (ZLogIsEnabled(category)) ZBUDDY_LOG(__VA_ARGS__);                  \
    } while (0)

ZBuddySession::ZBuddySession(ZInstance* instance, ZSIPClient* sipClient, const std::wstring& buddyGUID)
    : _instance(instance), _sipClient(sipClient), _buddyGUID(buddyGUID) {
    ZTRACE_KIND("ZBuddySession");
    ZPRECONDITION(instance);
    ZPRECONDITION(sipClient);
    ZPRECONDITION(!buddyGUID.empty( ));
    // A new buddy starts with the default colour and greyscale pictures and a placeholder time.
    ZSIPCopyPicture(_instance, _buddyGUID + L"_Image", L"defaultprofile.png");
    ZSIPCopyPicture(_instance, _buddyGUID + L"_Image_BW", L"defaultprofile_BW.png");
    _instance->set(_buddyGUID + L"_Time", std::wstring(L"-:--pm"), false);
}

ZBuddySession::~ZBuddySession() {
    ZTRACE();
    // reset deletes every device session held here and clears the buddy's published values.
    reset();
}

void ZBuddySession::invariantTest() {
    ZASSERT_PTR(_instance);
    ZASSERT_PTR(_sipClient);
    ZASSERT(!_buddyGUID.empty( ));
    ZObject::invariantTest();
}

std::wstring ZBuddySession::_context() {
    return L"(" + _instance->get(L"Local_User_GUID") + L"->" + _buddyGUID + L") ";
}

// A buddy with no devices counts as offline.
bool ZBuddySession::isOffline() {
    for (const auto& [device, session] : _deviceGUIDSessionMap)
        if (!session->isOffline()) return false;
    return true;
}

ZDeviceSession* ZBuddySession::getDevice(const std::wstring& deviceGUID) {
    const auto found = _deviceGUIDSessionMap.find(deviceGUID);
    return found == _deviceGUIDSessionMap.end() ? nullptr : found->second;
}

ZDeviceSession* ZBuddySession::_createDevice(const std::wstring& deviceGUID) {
    ZTRACE();
    invariantTest();
    // A known device is returned before any check, so the cap never refuses it. With
    // ZSIP_MAX_DEVICES devices held, a new identifier gets nullptr while an existing one still
    // gets its session.
    if (ZDeviceSession* existing = getDevice(deviceGUID)) return existing;
    if (!ZSIPIsDeviceGUID(deviceGUID)) {
        ZBUDDY_LOG(L"WARNING Refusing device identifier '" << ZSIPPrintable(deviceGUID) << L"', ignoring.");
        return nullptr;
    }
    if (static_cast<int>(_deviceGUIDSessionMap.size()) >= ZSIP_MAX_DEVICES) {
        ZBUDDY_LOG(L"WARNING Buddy already has " << ZSIP_MAX_DEVICES << L" devices, ignoring device '" << deviceGUID
                                                 << L"'.");
        return nullptr;
    }
    ZDeviceSession* session = ZSAFENEW(ZDeviceSession, _instance, _sipClient, _buddyGUID, deviceGUID);
    _deviceGUIDSessionMap[deviceGUID] = session;
    // The device goes into the buddy's own list and, as a composed buddy/device address, into the
    // combined list. reset clears only the buddy's own list.
    _instance->insert(_buddyGUID + L"_Device_List", deviceGUID);
    _instance->insert(L"Combined_Buddy_Device_List", ZComposeAddress(_buddyGUID, deviceGUID));
    return session;
}

void ZBuddySession::invite() {
    ZTRACE();
    invariantTest();
    ZBUDDY_LOGC('b', L"Sending 'INVITE'");
    ZDeviceSession::sendINVITE(_instance, _sipClient, _buddyGUID);
    // The person becomes a buddy as soon as the invitation is sent, before any answer arrives.
    _instance->insert(L"Local_Buddy_List", _buddyGUID);
}

void ZBuddySession::reset() {
    ZTRACE();
    invariantTest();
    _instance->clear(_buddyGUID + L"_Device_List");
    for (auto& [device, session] : _deviceGUIDSessionMap) {
        ZASSERT_PTR(session);
        delete session;
    }
    _deviceGUIDSessionMap.clear();
    _instance->clear(_buddyGUID + L"_Online");
    _instance->clear(_buddyGUID + L"_Offline");
    // Whatever it said was of a session we no longer hold.
    _instance->clear(_buddyGUID + L"_Chat_Status");
}

void ZBuddySession::bye(bool removed) {
    ZTRACE();
    invariantTest();
    // Removal records the buddy in Removed_Buddy_List, which onRequest checks to ignore later
    // invitations. A plain sign-off only sets _signingOff, which stops update from writing the
    // offline chat status.
    if (removed) {
        _instance->remove(L"Local_Buddy_List", _buddyGUID);
        _instance->insert(L"Removed_Buddy_List", _buddyGUID);
    } else {
        _signingOff = true;
        _instance->clear(_buddyGUID + L"_Chat_Status");
    }
    for (auto& [device, session] : _deviceGUIDSessionMap) session->bye(removed);
}

void ZBuddySession::onCaptureChanged() {
    ZTRACE();
    for (auto& [device, session] : _deviceGUIDSessionMap) session->onCaptureChanged();
}

void ZBuddySession::update() {
    ZTRACE();
    invariantTest();
    bool online = false;
    bool offline = true;
    // online is true if any device is online, and offline only if all are. With no devices the
    // buddy reads as online 0 and offline 1.
    for (auto& [device, session] : _deviceGUIDSessionMap) {
        session->update();
        online = online || session->isOnline();
        offline = offline && session->isOffline();
    }
    _instance->set(_buddyGUID + L"_Online", std::wstring(online ? L"1" : L"0"), false);
    _instance->set(_buddyGUID + L"_Offline", std::wstring(offline ? L"1" : L"0"), false);
    if (offline && !_signingOff) _instance->set(_buddyGUID + L"_Chat_Status", _buddyGUID + L" is offline.", false);

    const std::wstring queue = _buddyGUID + L"_commandQueue";
    std::string item;
    // A command that fails to parse or is not DEVICEBROADCAST is logged and dropped, and the loop
    // takes the next one, so one bad entry cannot block the queue.
    while (_instance->dequeue(queue, item)) {
        ZHTTPHeaders command;
        if (!command.deserialize(item)) {
            ZBUDDY_LOG(L"WARNING Malformed command to '" << _buddyGUID << L"@ZSIPService_commandQueue', ignoring.");
            continue;
        }
        if (!ZCaseEquals(command.getMethod(), L"DEVICEBROADCAST")) {
            ZBUDDY_LOG(L"WARNING Unrecognized command '" << command.getMethod() << L"' to ZSIPService, ignoring.");
            continue;
        }
        for (auto& [device, session] : _deviceGUIDSessionMap) session->broadcast(command);
    }
}

// ---- signalling ----------------------------------------------------------------------------

void ZBuddySession::_refuse(const std::wstring& to, const std::wstring& from, const ZHTTPHeaders& request) {
    ZHTTPHeaders response;
    response.set(std::wstring(), L"HTTP/1.1 400 Invalid request");
    _sipClient->sendResponse(to, from, request, response);
}

void ZBuddySession::onRequest(const std::wstring& to, const std::wstring& from, const ZHTTPHeaders& request) {
    ZTRACE();
    invariantTest();
    const bool invitation = ZCaseEquals(request.getMethod(), L"INVITE");
    // Only an invitation makes somebody a buddy, and never one the user
    // removed in this run.
    if (_instance->contains(L"Removed_Buddy_List", _buddyGUID)) {
        if (invitation) {
            ZBUDDY_LOG(L"WARNING Received 'INVITE' from removed buddy '" << _buddyGUID << L"', ignoring.");
            return;
        }
    } else if (invitation) {
        _instance->insert(L"Local_Buddy_List", _buddyGUID);
    }
    const std::wstring deviceGUID = request.get(L"From-Device-GUID");
    ZDeviceSession* session = nullptr;
    // An invitation may create the device session; any other request reaches only a device already
    // held.
    if (!deviceGUID.empty() && (session = (invitation ? _createDevice(deviceGUID) : getDevice(deviceGUID))) != nullptr) {
        session->onRequest(to, from, request);
        return;
    }
    // A request naming no device is answered with 400. So is an invitation whose device was
    // refused by the identifier check or the cap.
    if (deviceGUID.empty() || invitation) {
        ZBUDDY_LOG(L"WARNING Unexpected request '" << request.getMethod() << L"' from '" << from << L"'");
        _refuse(to, from, request);
        return;
    }
    // A device we hold no session with: it learns so when its requests go unanswered.
    ZBUDDY_LOG(L"WARNING Request '" << request.getMethod() << L"' from unknown device '" << ZSIPPrintable(deviceGUID)
                                    << L"', ignoring.");
}

void ZBuddySession::onResponse(const std::wstring& to, const std::wstring& from, const ZHTTPHeaders& originalRequest,
                               const ZHTTPHeaders& response) {
    ZTRACE();
    invariantTest();
    // The device is taken from the request we sent, or else from the answer's sender. An unknown
    // named device is created here, subject to the same check and cap.
    std::wstring deviceGUID = originalRequest.get(L"To-Device-GUID");
    if (deviceGUID.empty()) deviceGUID = response.get(L"From-Device-GUID");
    if (!deviceGUID.empty()) {
        if (ZCaseEquals(deviceGUID, _instance->get(L"Local_Device_GUID"))) {
            ZBUDDY_LOG(L"WARNING Somehow received a response from ourselves; ignoring.");
            return;
        }
        if (ZDeviceSession* session = _createDevice(deviceGUID)) session->onResponse(to, from, originalRequest, response);
        return;
    }
    // With no device named, only an answer to our own INVITE is understood.
    if (ZCaseEquals(originalRequest.getMethod(), L"INVITE")) {
        _onINVITEResponse(response);
        return;
    }
    ZBUDDY_LOG(L"WARNING Received response #" << response.getResponse() << L" (" << response.getResponseReason()
                                              << L") to unknown request '" << originalRequest.getMethod() << L"' for '"
                                              << _buddyGUID << L"', ignoring.");
}

void ZBuddySession::_onINVITEResponse(const ZHTTPHeaders& response) {
    std::wstring reason;
    const int code = response.getResponse(reason);
    // A 100 lists the buddy's devices, each with its own '<device>-Route-List' header, while 400
    // means the buddy is offline.
    if (code == 100) {
        std::list<std::wstring> devices;
        response.get(L"Device-List", devices);
        ZBUDDY_LOGC('b', L"Buddy '" << _buddyGUID << L"' is online at " << static_cast<int>(devices.size())
                                    << L" locations, sending HOLEPUNCH to each.");
        for (const std::wstring& deviceGUID : devices) {
            int refused = 0;
            // A device whose routes are all refused or absent is skipped, as is one _createDevice
            // refuses. Its route list is then never stored.
            const std::wstring routes = ZSIPCleanRouteList(response.get(deviceGUID + L"-Route-List"), &refused);
            if (refused)
                ZBUDDY_LOG(L"WARNING Refused " << refused << L" route entries of device '" << ZSIPPrintable(deviceGUID)
                                               << L"'.");
            std::list<std::wstring> routeList;
            ZParseList(routeList, routes);
            if (routeList.empty()) continue;
            ZDeviceSession* session = _createDevice(deviceGUID);
            if (!session) continue;
            // The device waits for its INVITE OK over the cleaned routes, which are also published
            // as '<device>_Route_List'.
            session->waitForINVITEOK(routeList);
            _instance->set(deviceGUID + L"_Route_List", routes, false);
        }
    } else if (code == 400) {
        ZBUDDY_LOGC('b', L"Buddy '" << _buddyGUID << L"' is offline.");
    } else {
        ZBUDDY_LOG(L"WARNING Received invalid response #" << code << L" (" << reason << L") to INVITE request for '"
                                                          << _buddyGUID << L"', ignoring.");
    }
}
