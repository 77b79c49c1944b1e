/*
 * Keeps accounts, devices, buddy lists and bug reports in one SQLite database. open creates the
 * tables and, for an older database, adds the devices columns registered and used. It then builds
 * partial indexes and hands the newest stored date to ZServerClock::notBefore. Every query builds
 * a Statement, binds parameters by number, steps once and finalises the statement when it leaves
 * scope. Writes pass their result through _wrote, which records whether the disk was full and
 * counts a write as done only on SQLITE_DONE. Inserts with OR IGNORE also need exactly one changed
 * row, so a guid that already exists reads as a failure.
 */
#include "ZServerStore.h"

#include <sqlite3.h>

#include "ZPortable_Text.h"
#include "ZServerClock.h"
#include "ZUtil.h"

namespace {

// One prepared statement, finalised when it goes.
class Statement {
public:
    // A refused statement is logged and left null; the binds then skip it and step returns
    // SQLITE_ERROR, so the caller sees a miss or a failed write.
    Statement(sqlite3* db, const char* sql) {
        if (sqlite3_prepare_v2(db, sql, -1, &_s, nullptr) != SQLITE_OK) {
            ZLOG(L"ERROR Database statement refused (" << sqlite3_errmsg(db) << L").");
            _s = nullptr;
        }
    }
    ~Statement() { sqlite3_finalize(_s); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    bool ok() const { return _s != nullptr; }
    Statement& text(int i, const std::string& v) {
        // SQLITE_TRANSIENT makes SQLite copy the bytes, so v may go before step; binding by size
        // also keeps embedded zero bytes.
        if (_s) sqlite3_bind_text(_s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Statement& blob(int i, const std::string& v) {
        if (_s) sqlite3_bind_blob(_s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Statement& integer(int i, std::int64_t v) {
        if (_s) sqlite3_bind_int64(_s, i, v);
        return *this;
    }
    int step() { return _s ? sqlite3_step(_s) : SQLITE_ERROR; }
    // Text columns are read as blobs too, so every value comes back as raw bytes; a NULL value
    // gives an empty string.
    std::string column(int i) {
        const void* p = sqlite3_column_blob(_s, i);
        const int n = sqlite3_column_bytes(_s, i);
        return p ? std::string(static_cast<const char*>(p), static_cast<std::size_t>(n)) : std::string();
    }
    std::int64_t columnInt(int i) { return sqlite3_column_int64(_s, i); }

private:
    sqlite3_stmt* _s = nullptr;
};

// Dates stored in the database: see ZServerClock for why not time().
std::int64_t unixNow() { return ZServerClock::unixSeconds(); }

// A date a caller gives: never later than now, since the newest date stored
// holds the clock of every later start up (ZServerClock::notBefore).
std::int64_t dateOrNow(std::int64_t date) {
    const std::int64_t now = unixNow();
    // For example, a date of 0, or any date at or after now, gives now, while a date 100 seconds
    // back is kept as it is.
    return date && date < now ? date : now;
}

// The newest date stored, each found through an index or the newest row:
// the last use of a registered device, the making of one never registered,
// the last account and the last bug report.
const char* const kNewestDate =
    "SELECT MAX(d) FROM (SELECT MAX(used) AS d FROM devices WHERE registered = 1"
    " UNION ALL SELECT MAX(created) FROM devices WHERE registered = 0"
    " UNION ALL SELECT * FROM (SELECT created FROM accounts ORDER BY rowid DESC LIMIT 1)"
    " UNION ALL SELECT * FROM (SELECT created FROM bugreports ORDER BY id DESC LIMIT 1))";

// The tables are created only when missing, so an existing database keeps its old columns; the
// columns added since come from kAddRegistered and kAddUsed.
const char* const kSchema =
    "PRAGMA journal_mode=WAL;"
    "PRAGMA synchronous=NORMAL;"
    "CREATE TABLE IF NOT EXISTS accounts(guid TEXT PRIMARY KEY, name TEXT NOT NULL, email TEXT NOT NULL,"
    " salt BLOB NOT NULL, hash BLOB NOT NULL, iterations INTEGER NOT NULL, created INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS devices(guid TEXT PRIMARY KEY, owner TEXT NOT NULL DEFAULT '',"
    " version TEXT NOT NULL DEFAULT '', created INTEGER NOT NULL, registered INTEGER NOT NULL DEFAULT 0,"
    " used INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE IF NOT EXISTS buddylists(owner TEXT PRIMARY KEY, list TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS bugreports(id INTEGER PRIMARY KEY, owner TEXT NOT NULL, email TEXT NOT NULL,"
    " text TEXT NOT NULL, created INTEGER NOT NULL);";

// Databases written before devices remembered whether they were ever
// registered: every device with an owner was.
const char* const kAddRegistered =
    "ALTER TABLE devices ADD COLUMN registered INTEGER NOT NULL DEFAULT 0;"
    "UPDATE devices SET registered = 1 WHERE owner <> '';";

// Databases written before devices remembered their last use, when REGISTER
// never marked a device registered: each counts as used, and as made, when
// the service first opens the database again, so a device in use gets the
// hour to register again (every client does within 15 minutes) before the
// sweep takes it for never registered.
const char* const kAddUsed =
    "ALTER TABLE devices ADD COLUMN used INTEGER NOT NULL DEFAULT 0;"
    "UPDATE devices SET used = CAST(strftime('%s', 'now') AS INTEGER),"
    " created = CASE WHEN registered = 0 THEN CAST(strftime('%s', 'now') AS INTEGER) ELSE created END;";

// Each partial index has the same WHERE as the expire deletes and the MAX parts of kNewestDate, so
// those queries find their rows without scanning the table.
const char* const kIndexes =
    "CREATE INDEX IF NOT EXISTS devices_unregistered ON devices(created) WHERE registered = 0;"
    "CREATE INDEX IF NOT EXISTS devices_used ON devices(used) WHERE registered = 1;"
    "CREATE INDEX IF NOT EXISTS bugreports_owner ON bugreports(owner, created);";

// Preparing a SELECT that names a column fails when the column is missing; LIMIT 0 means the probe
// reads no rows.
bool hasColumn(sqlite3* db, const char* probeSql) {
    sqlite3_stmt* probe = nullptr;
    const bool has = sqlite3_prepare_v2(db, probeSql, -1, &probe, nullptr) == SQLITE_OK;
    sqlite3_finalize(probe);
    return has;
}

}  // namespace

ZServerStore::ZServerStore() = default;

ZServerStore::~ZServerStore() { close(); }

bool ZServerStore::_exec(const char* sql, std::string& error) {
    char* message = nullptr;
    if (sqlite3_exec(_db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        // SQLite allocates the message, which is freed below with sqlite3_free; with no message a
        // generic text is given instead.
        error = message ? message : "unknown database error";
        sqlite3_free(message);
        return false;
    }
    return true;
}

bool ZServerStore::open(const std::string& path, std::string& error) {
    close();
    // SQLite opens its descriptors close-on-exec itself on Linux.
    if (sqlite3_open_v2(path.c_str(), &_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
        // A failed open can still leave a handle that holds the error text, and close releases it.
        error = _db ? sqlite3_errmsg(_db) : "out of memory";
        close();
        return false;
    }
    // Waits up to 2000 ms for a lock held by another connection before a statement gives
    // SQLITE_BUSY.
    sqlite3_busy_timeout(_db, 2000);
    if (!_exec(kSchema, error)) {
        error = path + ": " + error;
        close();
        return false;
    }
    const bool hasRegistered = hasColumn(_db, "SELECT registered FROM devices LIMIT 0");
    // The order matters: kAddUsed reads registered, so that column must exist first, and the
    // indexes come last because they name both columns.
    if ((!hasRegistered && !_exec(kAddRegistered, error)) ||
        (!hasColumn(_db, "SELECT used FROM devices LIMIT 0") && !_exec(kAddUsed, error)) || !_exec(kIndexes, error)) {
        error = path + ": " + error;
        close();
        return false;
    }
    // A start with the system's clock set back dates nothing before what is
    // stored: otherwise the next start with the right time would find all of
    // this run's dates old and expire its devices.
    Statement newest(_db, kNewestDate);
    // MAX over empty tables is NULL, which columnInt reads as 0.
    if (newest.step() == SQLITE_ROW) ZServerClock::notBefore(newest.columnInt(0));
    return true;
}

void ZServerStore::setSizeLimit(std::int64_t bytes) {
    if (!_db || bytes <= 0) return;
    Statement size(_db, "PRAGMA page_size");
    const std::int64_t page = size.step() == SQLITE_ROW ? size.columnInt(0) : 4096;
    // For example, 1 GiB with 4096-byte pages gives max_page_count = 262144; an unreadable page
    // size counts as 4096.
    const std::string pragma = "PRAGMA max_page_count = " + std::to_string(bytes / (page > 0 ? page : 4096));
    std::string error;
    if (!_exec(pragma.c_str(), error)) ZLOG(L"WARNING Cannot cap the database (" << ZFromUTF8(error) << L").");
}

bool ZServerStore::_wrote(int result) {
    // Masking with 0xff takes the primary code out of an extended result code; each write replaces
    // _outOfSpace, so it reflects only the last write.
    _outOfSpace = (result & 0xff) == SQLITE_FULL;
    return result == SQLITE_DONE;
}

void ZServerStore::close() {
    if (_db) sqlite3_close(_db);
    _db = nullptr;
}

bool ZServerStore::findAccount(const std::string& guid, ZServerAccount& out) {
    Statement s(_db, "SELECT guid, name, email, salt, hash, iterations FROM accounts WHERE guid = ?1");
    s.text(1, guid);
    if (s.step() != SQLITE_ROW) return false;
    out.guid = s.column(0);
    out.name = s.column(1);
    out.email = s.column(2);
    out.salt = s.column(3);
    out.hash = s.column(4);
    // The iteration count is narrowed to int.
    out.iterations = static_cast<int>(s.columnInt(5));
    return true;
}

bool ZServerStore::accountExists(const std::string& guid) {
    Statement s(_db, "SELECT 1 FROM accounts WHERE guid = ?1");
    s.text(1, guid);
    return s.step() == SQLITE_ROW;
}

bool ZServerStore::createAccount(const ZServerAccount& a) {
    Statement s(_db,
                "INSERT OR IGNORE INTO accounts(guid, name, email, salt, hash, iterations, created)"
                " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    s.text(1, a.guid).text(2, a.name).text(3, a.email).blob(4, a.salt).blob(5, a.hash).integer(6, a.iterations);
    s.integer(7, unixNow());
    // The creation date is the server clock's, never the caller's.
    return _wrote(s.step()) && sqlite3_changes(_db) == 1;
}

bool ZServerStore::addDevice(const std::string& guid, const std::string& owner, std::int64_t created) {
    Statement s(_db, "INSERT OR IGNORE INTO devices(guid, owner, created) VALUES(?1, ?2, ?3)");
    // The date passes through dateOrNow, so 0 or a future date is stored as now.
    s.text(1, guid).text(2, owner).integer(3, dateOrNow(created));
    return _wrote(s.step()) && sqlite3_changes(_db) == 1;
}

int ZServerStore::expireUnregisteredDevices(std::int64_t before) {
    Statement s(_db, "DELETE FROM devices WHERE registered = 0 AND created < ?1");
    s.integer(1, before);
    // Gives the number of rows deleted, or 0 when the step fails; these deletes bypass _wrote, so
    // _outOfSpace is left alone.
    return s.step() == SQLITE_DONE ? sqlite3_changes(_db) : 0;
}

int ZServerStore::expireUnusedDevices(std::int64_t before) {
    Statement s(_db, "DELETE FROM devices WHERE registered = 1 AND used < ?1");
    s.integer(1, before);
    return s.step() == SQLITE_DONE ? sqlite3_changes(_db) : 0;
}

int ZServerStore::countDevices() {
    Statement s(_db, "SELECT COUNT(*) FROM devices");
    return s.step() == SQLITE_ROW ? static_cast<int>(s.columnInt(0)) : 0;
}

std::int64_t ZServerStore::clock() { return unixNow(); }

bool ZServerStore::findDevice(const std::string& guid, std::string& owner) {
    Statement s(_db, "SELECT owner FROM devices WHERE guid = ?1");
    s.text(1, guid);
    if (s.step() != SQLITE_ROW) return false;
    // The owner is empty for a device that was never claimed.
    owner = s.column(0);
    return true;
}

bool ZServerStore::claimDevice(const std::string& guid, const std::string& owner, const std::string& version,
                               std::int64_t used) {
    Statement s(_db,
                "UPDATE devices SET owner = ?2, version = ?3, registered = 1, used = ?4"
                " WHERE guid = ?1 AND (owner = '' OR owner = ?2)");
    s.text(1, guid).text(2, owner).text(3, version).integer(4, dateOrNow(used));
    return _wrote(s.step()) && sqlite3_changes(_db) == 1;
}

std::string ZServerStore::buddyList(const std::string& owner) {
    Statement s(_db, "SELECT list FROM buddylists WHERE owner = ?1");
    s.text(1, owner);
    // A missing list and a stored empty list both come back as an empty string.
    return s.step() == SQLITE_ROW ? s.column(0) : std::string();
}

bool ZServerStore::setBuddyList(const std::string& owner, const std::string& list) {
    // On an existing owner the row is updated, and ?2 is reused as the new list.
    Statement s(_db, "INSERT INTO buddylists(owner, list) VALUES(?1, ?2) ON CONFLICT(owner) DO UPDATE SET list = ?2");
    s.text(1, owner).text(2, list);
    return _wrote(s.step());
}

bool ZServerStore::addBugReport(const std::string& owner, const std::string& email, const std::string& text) {
    Statement s(_db, "INSERT INTO bugreports(owner, email, text, created) VALUES(?1, ?2, ?3, ?4)");
    s.text(1, owner).text(2, email).text(3, text).integer(4, unixNow());
    // The id is assigned by SQLite as the rowid, and the date comes from the server clock.
    return _wrote(s.step());
}

int ZServerStore::countBugReports(const std::string& owner, std::int64_t since) {
    // Served by the bugreports_owner index on (owner, created).
    Statement s(_db, "SELECT COUNT(*) FROM bugreports WHERE owner = ?1 AND created >= ?2");
    s.text(1, owner).integer(2, since);
    return s.step() == SQLITE_ROW ? static_cast<int>(s.columnInt(0)) : 0;
}

int ZServerStore::countBugReports() {
    Statement s(_db, "SELECT COUNT(*) FROM bugreports");
    return s.step() == SQLITE_ROW ? static_cast<int>(s.columnInt(0)) : 0;
}
