// The probe's three ways of reaching a host: a request client over TCP, one
// UDP port, or a relay connection carrying the datagrams.
#include <cstdio>
#include <list>

#include "ZHTTPClient.h"
#include "ZNonPortable.h"
#include "ZPortable.h"
#include "ZProbe.h"
#include "ZSessionProof.h"

namespace {

// The longest single wait, so the patience is checked often.
constexpr std::int64_t kStep = 50000;

// Clamps each wait to what is left of the deadline, at most kStep. With 120000 µs left it returns
// 50000, with 30000 left it returns 30000, and past the deadline it returns 0. So no single update
// or network wait overshoots the patience by more than one step.
std::int64_t remaining(std::int64_t deadline) {
    const std::int64_t left = deadline - ZTimeNow();
    return left < 0 ? 0 : (left < kStep ? left : kStep);
}

// An explicit --answers count wins. Otherwise the caller's fallback applies: 1 for TCP, and 1 <<
// 30 for UDP and the relay, which in practice means every answer until the deadline.
int wanted(const ZProbeOptions& options, int fallback) { return options.answers > 0 ? options.answers : fallback; }

// The bytes to send: the message, with a CSeq as every client request has one.
std::string outgoing(const ZProbeOptions& options) {
    // In raw mode only the method's text is sent. Fields and content parts given on the command
    // line are left out.
    if (options.raw) return ZToUTF8(options.method);
    // The options' message is copied, so the CSeq is added without changing the options. A message
    // signed in ZProbeParse already has a CSeq and keeps it.
    ZHTTPHeaders message = options.message;
    ZProbeNumber(message);
    return message.serialize();
}

std::wstring defaultBind(const std::wstring& target) {
    // A loopback target is reached from loopback. Otherwise the first address ZNetListIPs lists is
    // used, and loopback again when the list cannot be had. Port 0 lets the system choose the
    // port.
    if (ZBeginsWith(target, L"127.")) return L"127.0.0.1:0";
    std::list<std::wstring> addresses;
    if (ZNetListIPs(addresses)) return addresses.front() + L":0";
    return L"127.0.0.1:0";
}

bool printable(const std::string& bytes) {
    for (const char c : bytes) {
        const unsigned char u = static_cast<unsigned char>(c);
        // Control bytes other than CR, LF and tab make a part unprintable. Bytes of 0x7f and above
        // pass, so UTF-8 text prints as text.
        if (u < 0x20 && c != '\r' && c != '\n' && c != '\t') return false;
    }
    return true;
}

std::string hexHead(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // Only the first 64 bytes are shown, as two hex digits each, so at most 128 digits, followed
    // by "..." when bytes were cut off.
    for (std::size_t i = 0; i < bytes.size() && i < 64; ++i) {
        const unsigned char u = static_cast<unsigned char>(bytes[i]);
        out += digits[u >> 4];
        out += digits[u & 15];
    }
    return bytes.size() > 64 ? out + "..." : out;
}

}  // namespace

void ZProbePrint(const std::wstring& from, const std::string& bytes, const ZProbeOptions& options) {
    // Static across calls, so --content-out receives only the first answer that has content,
    // however many answers arrive.
    static bool contentWritten = false;
    std::printf("=== answer from %s (%zu bytes)\n", ZToUTF8(from).c_str(), bytes.size());
    ZHTTPHeaders message;
    const std::size_t headerEnd = bytes.find("\r\n\r\n");
    // The bytes count as a message only when the parser accepts them and a blank line ends the
    // head. Anything else prints as hex.
    if (message.deserialize(bytes) <= 0 || headerEnd == std::string::npos) {
        std::printf("(not a message) %s\n", hexHead(bytes).c_str());
        return;
    }
    // Keeps the head through the last field's CRLF, then erases each CR so the head prints with
    // plain newlines. After an erase, at points at the LF, and the next search starts from there.
    std::string head = bytes.substr(0, headerEnd + 2);
    for (std::size_t at = head.find("\r\n"); at != std::string::npos; at = head.find("\r\n", at)) head.erase(at, 1);
    std::fputs(head.c_str(), stdout);
    for (int i = 0; i < message.getContentCount(); ++i) {
        const std::string& part = message.getContent(i);
        std::printf("--- content %d: %zu bytes\n", i, part.size());
        // A part longer than 4096 bytes, or one with control bytes, is shown as a hex head
        // instead.
        if (printable(part) && part.size() <= 4096)
            std::printf("%s\n", part.c_str());
        else
            std::printf("%s\n", hexHead(part).c_str());
    }
    if (!options.contentOut.empty() && !contentWritten && message.hasContent()) {
        contentWritten = true;
        // The first content part is written in binary. If the file cannot be opened, nothing is
        // written and nothing is printed.
        if (FILE* out = std::fopen(options.contentOut.c_str(), "wbe")) {
            std::fwrite(message.getContent(0).data(), 1, message.getContent(0).size(), out);
            std::fclose(out);
        }
    }
    std::fflush(stdout);
}

int ZProbeTCP(const ZProbeOptions& options) {
    ZHTTPClientSecurity security;
    security.tls = !options.plain;
    security.caFile = options.caFile;
    // The request client sends the message as ZProbeParse built it. outgoing() is not used on this
    // path.
    ZHTTPClient* client = ZSAFENEW(ZHTTPClient, options.target, options.message, security);
    const std::int64_t deadline = ZTimeNow() + options.waitMicroseconds;
    const int want = wanted(options, 1);
    int got = 0;
    ZHTTPHeaders answer;
    // Ends on enough answers, a closed connection or the deadline. Answers that arrive in the last
    // update are still drained before the loop checks alive again.
    for (bool alive = true; got < want && alive && ZTimeNow() < deadline;) {
        client->update(remaining(deadline));
        alive = client->isAlive();
        while (got < want && client->recv(answer)) {
            ZProbePrint(options.target, answer.serialize(), options);
            ++got;
        }
    }
    // Checked in order: a TLS failure first, then no bytes and a closed connection (reported as a
    // refusal), else a plain timeout.
    if (got == 0) {
        // Nothing came back: say plainly whether the host took the connection.
        if (!client->getTLSFailure().empty())
            std::fprintf(stderr, "zandrel-probe: no secure connection to %s: %s\n", ZToUTF8(options.target).c_str(),
                         ZToUTF8(client->getTLSFailure()).c_str());
        else if (client->getBytesRecv() == 0 && !client->isAlive())
            std::fprintf(stderr, "zandrel-probe: %s refused the connection or closed it without an answer\n",
                         ZToUTF8(options.target).c_str());
        else
            std::fprintf(stderr, "zandrel-probe: no answer from %s in %lld ms\n", ZToUTF8(options.target).c_str(),
                         static_cast<long long>(options.waitMicroseconds / 1000));
    }
    client->shutdown();
    delete client;
    return got;
}

int ZProbeUDP(const ZProbeOptions& options) {
    const std::wstring bind = options.bind.empty() ? defaultBind(options.target) : options.bind;
    ZNetUDPPort* port = ZNetUDPPortOpen(bind);
    // A port that cannot be opened yields 0 answers with no message of its own, which main turns
    // into exit status 2.
    if (!port) return 0;
    const std::string bytes = outgoing(options);
    // The same bytes, CSeq included, go out each time, so the host sees resends rather than new
    // requests.
    for (int i = 0; i < options.sends; ++i)
        ZNetUDPPortSend(port, options.target, bytes.data(), static_cast<int>(bytes.size()));

    const std::int64_t deadline = ZTimeNow() + options.waitMicroseconds;
    const int want = wanted(options, 1 << 30);
    int got = 0;
    std::string data;
    std::wstring from;
    while (got < want && ZTimeNow() < deadline) {
        // Waits on this one port for at most one step, then drains every datagram that has
        // arrived.
        ZNetWait({port}, {}, {}, remaining(deadline));
        while (got < want && ZNetUDPPortRecv(port, data, from)) {
            ZProbePrint(from, data, options);
            ++got;
        }
    }
    ZNetUDPPortClose(port);
    if (got == 0)
        std::fprintf(stderr, "zandrel-probe: no answer from %s in %lld ms\n", ZToUTF8(options.target).c_str(),
                     static_cast<long long>(options.waitMicroseconds / 1000));
    return got;
}

void ZProbeNumber(ZHTTPHeaders& message) {
    // A CSeq already set, by the user or by ZProbeParse before signing, is kept, so a proof made
    // over it still matches.
    if (!message.isSet(L"CSeq")) message.set(L"CSeq", L"1 (zandrel-probe)");
}

int ZProbeRelay(const ZProbeOptions& options) {
    // OPENTURN gets its own CSeq and, with a key, its own proof. The user's message travels later
    // inside SENDUDP.
    ZHTTPHeaders open(L"OPENTURN");
    open.set(L"CSeq", L"1 (zandrel-probe)");
    // The service opens an allocation only for a proof made with a
    // signed-in user's key.
    if (!options.sessionKey.empty())
        ZSessionProofSign(open, options.account, options.sessionKey, ZSessionProofClock());
    // The client sends OPENTURN itself. The loop below pumps it until the first answer, a closed
    // connection or the deadline.
    ZHTTPClient* client = ZSAFENEW(ZHTTPClient, options.relay, open);
    const std::int64_t deadline = ZTimeNow() + options.waitMicroseconds;
    ZHTTPHeaders answer;
    while (client->isAlive() && ZTimeNow() < deadline && !client->recv(answer)) client->update(remaining(deadline));
    // The relay counts as open only when the answer succeeded and names a valid Global-Host. The
    // same deadline also bounds the datagram exchange, so time spent opening shortens the wait for
    // answers.
    if (!answer.succeeded() || !ZValidHost(answer.get(L"Global-Host"))) {
        std::fprintf(stderr, "zandrel-probe: the relay did not open (%s)\n",
                     ZToUTF8(answer.getResponseSummary()).c_str());
        delete client;
        return 0;
    }
    std::fprintf(stderr, "zandrel-probe: relay address %s\n", ZToUTF8(answer.get(L"Global-Host")).c_str());

    // SENDUDP carries the target in Remote-Host, and the message bytes, with their CSeq, as its
    // one content part.
    ZHTTPHeaders frame(L"SENDUDP");
    frame.set(L"Remote-Host", options.target);
    frame.addContent(outgoing(options));
    for (int i = 0; i < options.sends; ++i) client->send(frame);

    const int want = wanted(options, 1 << 30);
    int got = 0;
    while (got < want && client->isAlive() && ZTimeNow() < deadline) {
        client->update(remaining(deadline));
        while (got < want && client->recv(answer)) {
            // A datagram relayed back arrives as a successful answer with exactly one content
            // part, and its Remote-Host names the sender. Other answers are reported but not
            // counted.
            if (answer.succeeded() && answer.getContentCount() == 1) {
                ZProbePrint(answer.get(L"Remote-Host"), answer.getContent(0), options);
                ++got;
            } else {
                std::fprintf(stderr, "zandrel-probe: relay sent %s without one datagram\n",
                             ZToUTF8(answer.getResponseSummary()).c_str());
            }
        }
    }
    delete client;
    return got;
}
