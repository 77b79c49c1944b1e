/*
 * Budgets for the log lines peers can trigger, one for warnings and one per ASCII category, and
 * the per-source key for the flood gate.
 */
#include "ZServerGuard.h"

#include <cstring>
#include <string>

#include "ZLogBudget.h"
#include "ZServerLoop.h"
#include "ZUtil.h"

namespace {

ZLineBudget g_warnings;
ZLineBudget g_categories[128];

// category 0 stands for the warnings about peers.
bool allowed(ZLineBudget& b, char category) {
    long long suppressed = 0;
    const bool ok = b.allow(ZServerLoop::now(), suppressed);
    if (suppressed && category)
        ZLOG(L"WARNING " << suppressed << L" further '" << static_cast<wchar_t>(category)
                         << L"' log lines were suppressed.");
    else if (suppressed)
        ZLOG(L"WARNING " << suppressed << L" further warnings about peers were suppressed.");
    return ok;
}

}  // namespace

bool ZServerWarnAllowed() { return allowed(g_warnings, 0); }

// Category 0 and bytes of 128 and above bypass the budget, so only 1..127 index the table.
bool ZServerLogAllowed(char category) {
    const unsigned char c = static_cast<unsigned char>(category);
    return c >= 128 || c == 0 || allowed(g_categories[c], category);
}

// Address and port are copied in network byte order, so one host on two ports uses two buckets.
// The explicit length keeps zero bytes in the key.
bool ZFloodGate::allow(const sockaddr_in& from, std::int64_t now) {
    if (_buckets.unlimited()) return true;
    // Address and port as six bytes: short enough to stay inside the string.
    char key[6];
    std::memcpy(key, &from.sin_addr.s_addr, 4);
    std::memcpy(key + 4, &from.sin_port, 2);
    return _buckets.take(std::string(key, sizeof(key)), now);
}
