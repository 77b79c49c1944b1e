// STUN hosts 1 to 4: host 1 tells a client the address it sees and has hosts
// 2 and 3 answer the same request from their own sockets; host 4 answers a
// NAT refresh test after the delay the client asks for.
//
// The pending refresh tests are a table everyone shares and sources are
// forgeable: it holds --nat-tests in all and at most four per address, and
// when it is full the test due last gives way to a newer one from an address
// that holds fewer, so no one source can keep a real client's test out.
//
// One probe brings three answers, so a forged source would make the hosts
// a flood of someone else: the answers one address gets over the four
// hosts have a budget a second (the three answers of a probe go together or
// not at all).
//
// Threading: the loop's thread only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "ZServerContext.h"
#include "ZServerRateLimit.h"
#include "ZServerUDP.h"

class ZStunServer {
public:
    explicit ZStunServer(ZServerContext& context);
    ~ZStunServer();
    ZStunServer(const ZStunServer&) = delete;
    ZStunServer& operator=(const ZStunServer&) = delete;

    bool open(const std::string (&hosts)[4], std::string& error);
    std::size_t pendingTests() const { return _pending.size(); }

private:
    void _receive(int index, const std::string& bytes, const sockaddr_in& from);
    typedef std::pair<std::string, std::wstring> PendingKey;
    struct Pending {
        ZServerLoop::TimerId timer = 0;
        std::uint32_t address = 0;
        std::int64_t due = 0;
    };
    void _delayed(const ZHTTPHeaders& request, const sockaddr_in& from);
    // Forgets a pending test and cancels its answer.
    void _drop(const PendingKey& key);
    // Takes the answers from the address's budget; false (with a warning)
    // when it has not enough.
    bool _mayAnswer(const sockaddr_in& to, int answers);

    ZServerContext& _context;
    std::unique_ptr<ZServerUDP> _sockets[4];
    // One pending refresh test per (source, CSeq); a few per address.
    std::map<PendingKey, Pending> _pending;
    std::multimap<std::int64_t, PendingKey> _byDue;
    std::map<std::uint32_t, int> _pendingByAddress;
    ZServerRateLimit _answersByAddress;
};
