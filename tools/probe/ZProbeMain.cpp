// The probe's entry: log hooks that write to the error stream, the command
// line, and the choice of exchange.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ZNonPortable.h"
#include "ZPortable.h"
#include "ZProbe.h"
#include "ZSessionProof.h"
#include "ZUtil.h"
#include "ZUtil_File.h"

namespace {

// The client library's own log lines (its warnings about a refused
// connection, for example) are shown only with --verbose: the probe says
// what happened in its own words.
bool g_verbose = false;

// Drops every line unless --verbose set g_verbose. Lines go to the error stream as UTF-8, with no
// newline added.
void logToStderr(const std::wstring& line) {
    if (g_verbose) std::fputs(ZToUTF8(line).c_str(), stderr);
}

// A whole decimal number within the range; nothing else.
bool readNumber(const std::string& text, std::int64_t high, std::int64_t& out) {
    // At most 12 digits, so n stays below 10^12 and cannot overflow before the range check. "007"
    // reads as 7; "-1", "1.5" and "" fail.
    if (text.empty() || text.size() > 12) return false;
    std::int64_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + (c - '0');
    }
    // The bound is inclusive: 86400000 passes, 86400001 fails.
    if (n > high) return false;
    out = n;
    return true;
}

// Exits with 3, a status apart from the 0, 1 and 2 that main returns.
void abortProbe() {
    std::fputs("zandrel-probe: internal check failed\n", stderr);
    std::exit(3);
}

// Methods that travel over TCP to their host; all others are datagrams.
bool isTCPMethod(const std::wstring& method) {
    // Matched without regard to case, so "get" or "Openturn" also go over TCP.
    for (const wchar_t* m : {L"AUTHENTICATE", L"LOGFILE", L"OPENTURN", L"GET"})
        if (ZCaseEquals(method, m)) return true;
    return false;
}

bool addField(ZHTTPHeaders& message, const std::string& text) {
    // The name ends at the first colon; an equals sign splits only when there is no colon. For
    // example, "To=a:b" splits at the colon into the name "To=a" and the value "b".
    std::size_t at = text.find(':');
    if (at == std::string::npos) at = text.find('=');
    // Fails when there is no separator, or when the name is empty, as in ": x".
    if (at == std::string::npos || at == 0) return false;
    std::size_t value = at + 1;
    while (value < text.size() && text[value] == ' ') ++value;
    message.set(ZFromUTF8(text.substr(0, at)), ZFromUTF8(text.substr(value)));
    return true;
}

}  // namespace

void ZProbeUsage() {
    std::fputs(
        "usage: zandrel-probe [options] <host:port> <METHOD> [\"Name: value\"]...\n"
        "Sends one message of the client's to a service host and prints every answer.\n"
        "\n"
        "  --tcp               over a TCP connection (default for AUTHENTICATE, LOGFILE, OPENTURN, GET)\n"
        "  --udp               as one datagram (default for every other method)\n"
        "  --relay HOST        through the relay HOST: OPENTURN (proven with --session-key), then the message\n"
        "  --session-key KEY   prove the message with this session key (Session-Account, Session-Time and\n"
        "                      Session-Proof are added; the key itself is never sent)\n"
        "  --account NAME      the account the key was handed to (default: the message's From)\n"
        "                      inside SENDUDP\n"
        "  --raw               send METHOD's text itself as one datagram (for example HOLEPUNCH)\n"
        "  --line TEXT         the whole first line (for example \"GET /zandrel.bin HTTP/1.1\")\n"
        "  --content TEXT      add a content part (repeatable)\n"
        "  --content-file PATH add a file's bytes as a content part (repeatable)\n"
        "  --content-out PATH  write the first answer's first content part to PATH\n"
        "  --ca-file PATH      trust this CA (PEM) besides the system's for the TLS of the TCP hosts\n"
        "  --plain             speak to a TCP host in clear (a service run with --insecure-plain-http)\n"
        "  --bind HOST         local address of the UDP port (default 127.0.0.1:0 for a loopback\n"
        "                      target, else the first local address, port chosen by the system)\n"
        "  --wait MS           how long to wait for answers (default 3000)\n"
        "  --answers N         stop after N answers (default: every answer within the wait; 1 for TCP)\n"
        "  --sends N           send the datagram N times, unchanged (a resend keeps its CSeq)\n"
        "  --verbose           also show the client library's log lines\n"
        "  --help              this text\n"
        "\n"
        "What the service understands (fields besides CSeq):\n"
        "  auth host (TCP)       AUTHENTICATE  From, Password, Email, Version\n"
        "  STUN hosts 1-4        STUN          Delay (host 4: answer after that many microseconds)\n"
        "  signalling servers    PING          Global-Host, Timestamp\n"
        "                        DEVICEGUID    (--session-key)\n"
        "                        REGISTER      From, Device-GUID, Version, Route-List (--session-key)\n"
        "                        UNREGISTER    From, Device-GUID (--session-key)\n"
        "                        INVITE        From, From-Device-GUID, To\n"
        "                        GETBUDDYLIST  From (--session-key)\n"
        "                        SETBUDDYLIST  From, Buddy-List (--session-key)\n"
        "                        ADDBUDDY      From, Buddy-GUID (--session-key)\n"
        "                        BUGREPORT     From, Email, Text (--session-key)\n"
        "                        HOLEPUNCH     (never answered)\n"
        "  relay host (TCP)      OPENTURN      (--session-key)\n"
        "                        SENDUDP       Remote-Host, one content part\n"
        "  log host (TCP)        LOGFILE       From, Filename, one content part\n"
        "  upgrade host (HTTP)   GET /<file>\n"
        "\n"
        "Exit status: 0 when the answers asked for (at least one) arrived, 2 when not, 1 for bad arguments.\n",
        stdout);
}

bool ZProbeParse(int argc, char** argv, ZProbeOptions& options) {
    std::vector<std::string> positional;
    std::string firstLine;
    bool udp = false;
    // An option that takes a value matches only when another argument follows. So "--wait" as the
    // last argument falls through to the unknown-option branch.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--help") {
            ZProbeUsage();
            // --help exits at once with status 0, even after arguments that would otherwise be
            // rejected.
            std::exit(0);
        } else if (arg == "--tcp") {
            options.tcp = true;
        } else if (arg == "--udp") {
            udp = true;
        } else if (arg == "--verbose") {
            g_verbose = true;
        } else if (arg == "--raw") {
            options.raw = true;
        } else if (arg == "--plain") {
            options.plain = true;
        } else if (arg == "--ca-file" && hasValue) {
            options.caFile = ZFromUTF8(argv[++i]);
        } else if (arg == "--session-key" && hasValue) {
            options.sessionKey = ZFromUTF8(argv[++i]);
        } else if (arg == "--account" && hasValue) {
            options.account = ZFromUTF8(argv[++i]);
        } else if (arg == "--relay" && hasValue) {
            options.relay = ZFromUTF8(argv[++i]);
        } else if (arg == "--line" && hasValue) {
            firstLine = argv[++i];
        } else if (arg == "--content" && hasValue) {
            options.message.addContent(std::string(argv[++i]));
        } else if (arg == "--content-file" && hasValue) {
            std::string bytes;
            if (!ZFileLoad(ZFromUTF8(argv[++i]), bytes)) {
                // i has already been advanced, so argv[i] is the path that failed to load.
                std::fprintf(stderr, "zandrel-probe: cannot read '%s'\n", argv[i]);
                return false;
            }
            options.message.addContent(bytes);
        } else if (arg == "--content-out" && hasValue) {
            options.contentOut = argv[++i];
        } else if (arg == "--bind" && hasValue) {
            options.bind = ZFromUTF8(argv[++i]);
        } else if ((arg == "--wait" || arg == "--answers" || arg == "--sends") && hasValue) {
            std::int64_t n = 0;
            if (!readNumber(argv[++i], 86400000, n)) {
                std::fprintf(stderr, "zandrel-probe: %s needs a whole number from 0 to 86400000, not '%s'\n",
                             arg.c_str(), argv[i]);
                return false;
            }
            if (arg == "--wait") options.waitMicroseconds = n * 1000;
            // --answers 0 keeps the default: one answer for TCP, every answer within the wait
            // otherwise.
            if (arg == "--answers") options.answers = static_cast<int>(n);
            // --sends 0 becomes 1, so at least one datagram always goes out.
            if (arg == "--sends") options.sends = static_cast<int>(n < 1 ? 1 : n);
        } else if (arg.rfind("--", 0) == 0) {
            std::fprintf(stderr, "zandrel-probe: unknown option '%s' (see --help)\n", arg.c_str());
            return false;
        } else {
            positional.push_back(arg);
        }
    }
    // With fewer than two positionals, the usage is printed and main returns 1.
    if (positional.size() < 2) {
        ZProbeUsage();
        return false;
    }
    options.target = ZFromUTF8(positional[0]);
    options.method = ZFromUTF8(positional[1]);
    // --line replaces the whole first line, set under the empty name. The method positional still
    // decides the transport and the raw text.
    if (firstLine.empty())
        options.message.setMethod(options.method);
    else
        options.message.set(std::wstring(), ZFromUTF8(firstLine));
    for (std::size_t i = 2; i < positional.size(); ++i) {
        if (!addField(options.message, positional[i])) {
            std::fprintf(stderr, "zandrel-probe: '%s' is not \"Name: value\"\n", positional[i].c_str());
            return false;
        }
    }
    // An explicit --tcp or --udp is kept, and --tcp wins when both are given. Otherwise a TCP
    // method goes over TCP only when no relay is given.
    if (!options.tcp && !udp) options.tcp = isTCPMethod(options.method) && options.relay.empty();
    if (!options.sessionKey.empty()) {
        // A From taken as the account is lowercased; an explicit --account is used as given.
        if (options.account.empty()) options.account = ZToLower(options.message.get(L"From"));
        if (options.account.empty()) {
            std::fprintf(stderr, "zandrel-probe: --session-key needs --account or a From field\n");
            return false;
        }
        // The proof covers the CSeq: the message gets its own before.
        ZProbeNumber(options.message);
        // Signing comes last, after every field, every content part and the CSeq are in place.
        ZSessionProofSign(options.message, options.account, options.sessionKey, ZSessionProofClock());
    }
    return true;
}

int main(int argc, char** argv) {
    // The hooks are installed before parsing, so a failed check at any point exits with 3.
    ZSetDebugHooks(logToStderr, ZCallStackDumpCurrent, abortProbe);
    ZThreadSetLocalDestructor(_ZCallDestructor);
    ZProbeOptions options;
    if (!ZProbeParse(argc, argv, options)) return 1;
    // Without --answers one answer is enough. With --answers N, fewer than N answers gives status
    // 2.
    const int expected = options.answers > 0 ? options.answers : 1;
    int got = 0;
    // --relay takes precedence over --tcp and --udp: the message then always travels as a datagram
    // inside SENDUDP.
    if (!options.relay.empty())
        got = ZProbeRelay(options);
    else if (options.tcp)
        got = ZProbeTCP(options);
    else
        got = ZProbeUDP(options);
    std::fflush(stdout);
    return got >= expected ? 0 : 2;
}
