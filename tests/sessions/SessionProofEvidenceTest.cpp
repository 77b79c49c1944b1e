// What someone on the same network sees of a real client: every datagram it
// sends to the signalling hosts and every byte it sends to the relay while
// it signs in, registers, sets its buddy list and opens a relay allocation,
// recorded off the loopback interface; then, from another address, each
// request replayed as it was and each with one field altered.
#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ZHTTPHeaders.h"
#include "ZPeerProcesses.h"
#include "ZPortable.h"
#include "ZTestSupport.h"

using namespace peertest;

namespace {

// Sign-in waits get three times the patience of the later single steps; both values go straight to
// Peer::waitFor.
constexpr std::int64_t kSignInPatience = 30000000;
constexpr std::int64_t kStepPatience = 10000000;

int portOf(const std::wstring& host) { return std::stoi(ZToUTF8(host.substr(host.rfind(L':') + 1))); }

// Every IPv4 packet that crosses the loopback interface, taken once (as it
// arrives) by a thread of its own until stopped: UDP payloads to the given
// ports, TCP bytes to the given port by connection.
class LoopbackRecorder {
public:
    LoopbackRecorder(std::vector<int> udpPorts, int tcpPort) : _udpPorts(std::move(udpPorts)), _tcpPort(tcpPort) {
        // A SOCK_DGRAM packet socket delivers each frame with its link header removed, so _file
        // finds the IP header at offset 0; on failure _fd stays -1, ok() reports it and no reader
        // thread starts.
        _fd = socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_ALL));
        if (_fd < 0) return;
        // Loopback is shared with every other test of the machine.
        const int size = 64 << 20;
        // The result is not checked, so the recorder runs with the default buffer when the forced
        // size is refused.
        setsockopt(_fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size));
        sockaddr_ll where{};
        where.sll_family = AF_PACKET;
        where.sll_protocol = htons(ETH_P_ALL);
        where.sll_ifindex = static_cast<int>(if_nametoindex("lo"));
        // Binding to the index of "lo" limits capture to loopback; a failed bind closes the socket
        // so ok() is false and no thread is created.
        if (bind(_fd, reinterpret_cast<sockaddr*>(&where), sizeof(where)) != 0) {
            close(_fd);
            _fd = -1;
            return;
        }
        // The 100 ms poll lets the loop see _stop at least that often; _datagrams and _streams are
        // written only by this thread until stop() joins it, so the accessors are read after
        // stop().
        _reader = std::thread([this] {
            while (!_stop) drain(100);
        });
    }
    ~LoopbackRecorder() {
        stop();
        if (_fd >= 0) close(_fd);
    }
    bool ok() const { return _fd >= 0; }
    // Reads what is left and ends the thread.
    void stop() {
        // Not joinable when the constructor returned early or stop() already ran, so the
        // destructor's call after an explicit stop() returns at once.
        if (!_reader.joinable()) return;
        _stop = true;
        _reader.join();
        // A last drain that does not wait, on the calling thread, takes packets queued between the
        // reader's final poll and the join.
        drain(0);
    }

    // Reads what has arrived, waiting at most `ms` for the first packet.
    void drain(int ms) {
        pollfd p{_fd, POLLIN, 0};
        while (poll(&p, 1, ms) > 0) {
            // After the first packet, reads continue only while packets are already queued; the
            // first empty poll ends the drain.
            ms = 0;
            // Larger than the 65535-byte IPv4 maximum total length, so no packet is cut short.
            unsigned char packet[70000];
            sockaddr_ll from{};
            socklen_t length = sizeof(from);
            const ssize_t n = recvfrom(_fd, packet, sizeof(packet), 0, reinterpret_cast<sockaddr*>(&from), &length);
            // On lo each packet is seen once as outgoing and once as incoming; dropping the
            // outgoing copy files every packet once.
            if (n <= 0 || from.sll_pkttype == PACKET_OUTGOING) continue;
            _file(packet, static_cast<std::size_t>(n));
        }
    }

    const std::vector<std::string>& datagrams() const { return _datagrams; }
    const std::map<int, std::string>& streams() const { return _streams; }

private:
    void _file(const unsigned char* packet, std::size_t n) {
        if (n < sizeof(iphdr)) return;
        iphdr ip;
        std::memcpy(&ip, packet, sizeof(ip));
        // ihl counts 32-bit words, so ihl 5 gives a 20-byte header; total is capped at n so a
        // tot_len larger than what was read never reaches past the buffer.
        const std::size_t header = ip.ihl * 4u;
        const std::size_t total = std::min<std::size_t>(ntohs(ip.tot_len), n);
        // Rejects packets that are not IPv4, an ihl under 5, and a header longer than the packet.
        if (ip.version != 4 || header < sizeof(iphdr) || total < header) return;
        if (ip.protocol == IPPROTO_UDP && total >= header + sizeof(udphdr)) {
            udphdr udp;
            std::memcpy(&udp, packet + header, sizeof(udp));
            // Each matching datagram is kept whole, without its UDP header; a port listed twice
            // would file the same datagram twice.
            for (int port : _udpPorts)
                if (ntohs(udp.dest) == port)
                    _datagrams.emplace_back(reinterpret_cast<const char*>(packet + header + sizeof(udp)),
                                            total - header - sizeof(udp));
        } else if (ip.protocol == IPPROTO_TCP && total >= header + sizeof(tcphdr)) {
            tcphdr tcp;
            std::memcpy(&tcp, packet + header, sizeof(tcp));
            // doff also counts 32-bit words, so doff 8 gives a 32-byte TCP header; segments with
            // no payload, such as SYN and bare ACK, leave total equal to offset and are skipped.
            const std::size_t offset = header + tcp.doff * 4u;
            // Payload is appended in arrival order without looking at sequence numbers, and only
            // in the client-to-relay direction.
            if (ntohs(tcp.dest) == _tcpPort && total > offset)
                _streams[ntohs(tcp.source)].append(reinterpret_cast<const char*>(packet + offset), total - offset);
        }
    }

    int _fd = -1;
    std::vector<int> _udpPorts;
    int _tcpPort;
    std::vector<std::string> _datagrams;
    // Keyed by the client's source port, so each connection to the relay gets one string.
    std::map<int, std::string> _streams;
    // Atomic because stop() writes it on the test thread while the reader thread reads it.
    std::atomic<bool> _stop{false};
    std::thread _reader;
};

// A UDP socket of the other address on loopback (127.0.0.2).
class Stranger {
public:
    Stranger() : _fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(0x7f000002);
        bind(_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    }
    ~Stranger() { close(_fd); }
    // The answer's status to the datagram, 0 when none came.
    int ask(int port, const std::string& bytes) const {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(static_cast<std::uint16_t>(port));
        sendto(_fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
        pollfd p{_fd, POLLIN, 0};
        // Waits 3000 ms for one reply; silence, a failed read, or bytes that do not parse as
        // headers all give 0, otherwise the response's status.
        if (poll(&p, 1, 3000) <= 0) return 0;
        char buffer[65536];
        const ssize_t n = recv(_fd, buffer, sizeof(buffer), 0);
        ZHTTPHeaders answer;
        if (n <= 0 || answer.deserialize(std::string(buffer, static_cast<std::size_t>(n))) <= 0) return 0;
        return answer.getResponse();
    }

private:
    int _fd;
};

// The status of the relay's answer to an OPENTURN on a new connection from
// the other address, 0 when none came.
int openAsStranger(int port, const std::string& bytes) {
    // Same source address as Stranger, but over TCP to the relay; MSG_NOSIGNAL makes a reset
    // connection fail the send instead of raising SIGPIPE in the test process.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(0x7f000002);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    int status = 0;
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0 &&
        send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size())) {
        std::string got;
        pollfd p{fd, POLLIN, 0};
        ZHTTPHeaders answer;
        // Bytes are gathered until deserialize reports a complete message, so an answer split over
        // several segments still parses; 3000 ms of silence or a close leaves status 0.
        while (poll(&p, 1, 3000) > 0) {
            char buffer[4096];
            const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
            if (n <= 0) break;
            got.append(buffer, static_cast<std::size_t>(n));
            if (answer.deserialize(got) > 0) {
                status = answer.getResponse();
                break;
            }
        }
    }
    close(fd);
    return status;
}

std::string storedBuddyList(const std::string& database, const std::string& user) {
    sqlite3* db = nullptr;
    std::string list = "(none)";
    // Opened read-only; "(none)" is returned when the file cannot be opened, the query cannot be
    // prepared, or the owner has no row.
    if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT list FROM buddylists WHERE owner = ?1", -1, &s, nullptr) == SQLITE_OK) {
            sqlite3_bind_text(s, 1, user.c_str(), -1, SQLITE_TRANSIENT);
            if (sqlite3_step(s) == SQLITE_ROW) list = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
        }
        sqlite3_finalize(s);
    }
    // sqlite3_open_v2 can set a handle even when it fails, so closing happens outside the check;
    // finalize and close do nothing on a null handle.
    sqlite3_close(db);
    return list;
}

// The request with its one field that says most what it does altered.
ZHTTPHeaders altered(ZHTTPHeaders request) {
    // Fields are tried in this order and only the first present one changes: Buddy-List is
    // replaced with another address, any other gets "0" appended, so a CSeq of "7" becomes "70". A
    // request with none of the four comes back unchanged.
    for (const wchar_t* name : {L"Buddy-List", L"Route-List", L"Device-GUID", L"CSeq"}) {
        if (!request.isSet(name)) continue;
        request.set(name, std::wstring(name) == L"Buddy-List" ? L"mal@zandrel.net" : request.get(name) + L"0");
        return request;
    }
    return request;
}

}  // namespace

TEST(SessionProofEvidence, NothingARealClientSendsCarriesItsKeyOrCanBeReplayedOrAltered) {
    // Skips rather than fails when the server program is missing.
    if (serverProgram().empty()) GTEST_SKIP() << "zandrel-server is not built";
    ZTempDir dir;
    Server server(dir.file("service"));
    ASSERT_TRUE(server.start());
    std::vector<int> udpHosts;
    // Hosts 1 to 6 are the UDP ports recorded and host 7 is the relay; host 0 goes to the peer as
    // -auth.
    for (int i = 1; i <= 6; ++i) udpHosts.push_back(portOf(server.host(i)));
    const int relay = portOf(server.host(7));
    // Started before the victim so that its whole sign-in is on record.
    LoopbackRecorder recorder(udpHosts, relay);
    ASSERT_TRUE(recorder.ok()) << "a packet socket on lo needs CAP_NET_RAW";

    Peer victim(dir.file("vic"), {"-auth", ZToUTF8(server.host(0)), "-user", "vic", "-password", "secret", "-email",
                                  "vic@example.org", "-upnp", "http://127.0.0.1:1/rootDesc.xml", "-forceturn", "1",
                                  "-log", "sbdp"});
    const std::string signedIn = victim.waitFor("AUTHENTICATED ", kSignInPatience);
    ASSERT_FALSE(signedIn.empty()) << victim.log();
    const std::string user = signedIn.substr(std::string("AUTHENTICATED ").size());
    ASSERT_FALSE(victim.waitFor("NOTIFY CONNECTED", kSignInPatience).empty()) << victim.log();
    ASSERT_FALSE(victim.waitFor("SIPSTATUS Online", kSignInPatience).empty()) << victim.log();
    victim.command("set Local_Buddy_List pal@zandrel.net");
    victim.command("post ZSIPService_commandQueue BUDDYLOGOFF");
    // Waiting for the log-off notice puts the buddy-list traffic on the wire before the key is
    // read and the recorder stopped.
    ASSERT_FALSE(victim.waitFor("NOTIFY BUDDYLOGGEDOFF", kStepPatience).empty()) << victim.log();
    victim.command("get Local_Session_Key");
    const std::string keyLine = victim.waitFor("VALUE Local_Session_Key ", kStepPatience);
    const std::string key = keyLine.substr(std::string("VALUE Local_Session_Key ").size());
    // Exactly 32 characters are expected; the key is then searched for verbatim in every captured
    // byte.
    ASSERT_EQ(key.size(), 32u) << keyLine;
    // Stopping here keeps the stranger's replays out of the record.
    recorder.stop();
    const std::string database = dir.file("service") + "/zandrel.db";
    ASSERT_EQ(storedBuddyList(database, user), "pal@zandrel.net");

    // Everything sent, relayed datagrams inside the relay's frames included.
    std::vector<ZHTTPHeaders> requests;
    std::string everything;
    for (const std::string& d : recorder.datagrams()) {
        everything += d;
        ZHTTPHeaders r;
        // Keeps only requests: getResponse() is 0 for a request and the status for a response.
        if (r.deserialize(d) > 0 && r.getResponse() == 0) requests.push_back(r);
    }
    std::string openBytes;
    for (const auto& [port, stream] : recorder.streams()) {
        everything += stream;
        ZHTTPHeaders first;
        const int used = first.deserialize(stream);
        // Only the first message of each connection is parsed, and used is its byte count, so
        // openBytes is that OPENTURN alone; with several connections, the last in port order wins.
        if (used > 0 && first.getMethod() == L"OPENTURN") openBytes = stream.substr(0, static_cast<std::size_t>(used));
    }
    EXPECT_EQ(everything.find(key), std::string::npos) << "the session key crossed the wire";
    EXPECT_EQ(everything.find("Session-Key"), std::string::npos);

    std::map<std::wstring, int> proven;
    for (const ZHTTPHeaders& r : requests)
        if (r.isSet(L"Session-Proof")) ++proven[r.getMethod()];
    for (const wchar_t* method : {L"DEVICEGUID", L"REGISTER", L"GETBUDDYLIST", L"SETBUDDYLIST"})
        EXPECT_GE(proven[method], 1) << ZToUTF8(method) << " was not seen with a proof";
    ASSERT_FALSE(openBytes.empty()) << "no OPENTURN seen";
    ZHTTPHeaders open;
    open.deserialize(openBytes);
    EXPECT_TRUE(open.isSet(L"Session-Proof"));

    const Stranger stranger;
    // Every captured request is replayed to host 5, whichever host it first went to.
    const int sip = portOf(server.host(5));
    for (const ZHTTPHeaders& r : requests) {
        if (!r.isSet(L"Session-Proof")) continue;
        const std::string what = ZToUTF8(r.getMethod()) + " " + ZToUTF8(r.get(L"CSeq"));
        // Each proven request must draw an answer other than 200 both as captured and altered; 0
        // means no answer came, which also fails.
        const int replayed = stranger.ask(sip, r.serialize());
        EXPECT_NE(replayed, 200) << what << " replayed";
        EXPECT_NE(replayed, 0) << what << " replayed: unanswered";
        const int changed = stranger.ask(sip, altered(r).serialize());
        EXPECT_NE(changed, 200) << what << " altered";
        EXPECT_NE(changed, 0) << what << " altered: unanswered";
    }
    // The relay must refuse with 403 exactly, not merely stay silent.
    EXPECT_EQ(openAsStranger(relay, openBytes), 403) << "OPENTURN replayed";
    EXPECT_EQ(openAsStranger(relay, altered(open).serialize()), 403) << "OPENTURN altered";

    // The victim's state is its own: the buddy list it set, its device still
    // registered at its allocation (its own GETBUDDYLIST is taken there).
    EXPECT_EQ(storedBuddyList(database, user), "pal@zandrel.net");
    // Logging back on after the replays must reach Online without a DISCONNECTED notice, so the
    // stranger's requests did not displace the victim's registration.
    victim.command("post ZSIPService_commandQueue BUDDYLOGON");
    EXPECT_FALSE(victim.waitFor("SIPSTATUS Online", kStepPatience).empty()) << victim.log();
    EXPECT_EQ(victim.output().find("NOTIFY DISCONNECTED"), std::string::npos) << victim.log();
}
