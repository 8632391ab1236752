/*
 * Turns SQLite's C interface into two RAII classes whose failures become StoreError or
 * DamagedStore with the file's path in the text. A Database is opened first, then either
 * createSchema fills a new store or checkStore vets an existing one. Statements come from prepare,
 * take their parameters through bind, and are stepped row by row or run to the end. Each Statement
 * refers to its Database's connection and path string, so it must be gone before that Database is.
 */
#include "database.hpp"

#include <unistd.h>

#include <string>

namespace record::store {

namespace {

// blocks_by_time serves the reader's search for blocks with last_time at or after a window's
// start, in that order. The primary key of summaries lets a partial bucket row be replaced by a
// later one. prev_time and prev_current are NULL together when a block has no previous pair.
constexpr std::string_view kSchema = R"(
CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE instruments (
  id INTEGER PRIMARY KEY, port TEXT NOT NULL, tty TEXT NOT NULL, label TEXT NOT NULL,
  firmware TEXT NOT NULL, serial TEXT, tick REAL NOT NULL, settings TEXT NOT NULL,
  started_at TEXT, ended_at TEXT, end_state TEXT, end_reason TEXT,
  samples INTEGER NOT NULL DEFAULT 0, lost INTEGER NOT NULL DEFAULT 0,
  discarded INTEGER NOT NULL DEFAULT 0);
CREATE TABLE blocks (
  instrument INTEGER NOT NULL, seq INTEGER NOT NULL, first_time REAL NOT NULL,
  last_time REAL NOT NULL, groups INTEGER NOT NULL, pairs INTEGER NOT NULL,
  base_time INTEGER NOT NULL, base_code INTEGER NOT NULL, prev_time REAL, prev_current REAL,
  data BLOB NOT NULL, PRIMARY KEY (instrument, seq));
CREATE INDEX blocks_by_time ON blocks (instrument, last_time);
CREATE TABLE summaries (
  instrument INTEGER NOT NULL, level INTEGER NOT NULL, bucket INTEGER NOT NULL,
  count INTEGER NOT NULL, min REAL NOT NULL, max REAL NOT NULL, sum REAL NOT NULL,
  sum_squares REAL NOT NULL, samples INTEGER NOT NULL,
  PRIMARY KEY (instrument, level, bucket)) WITHOUT ROWID;
CREATE TABLE gaps (
  instrument INTEGER NOT NULL, last_time REAL NOT NULL, next_time REAL, went_at TEXT NOT NULL,
  back_at TEXT, seconds REAL NOT NULL);
CREATE TABLE counts (
  instrument INTEGER NOT NULL, time REAL NOT NULL, samples INTEGER NOT NULL,
  lost INTEGER NOT NULL, discarded INTEGER NOT NULL);
CREATE TABLE clock (
  instrument INTEGER NOT NULL, time REAL NOT NULL, utc_ns INTEGER NOT NULL,
  mono_ns INTEGER NOT NULL);
)";

}  // namespace

namespace {

// The low byte of an extended code is its primary code, so the mask catches each kind of
// corruption: SQLITE_CORRUPT_INDEX is 779, and 779 & 0xff is 11, SQLITE_CORRUPT.
[[noreturn]] void fail(const std::string &path, sqlite3 *db, int code) {
    if ((code & 0xff) == SQLITE_CORRUPT) throw DamagedStore(sqliteMessage(path, db, code));
    throw StoreError(sqliteMessage(path, db, code));
}

}  // namespace

std::string sqliteMessage(const std::string &path, sqlite3 *db, int code) {
    const int primary = code & 0xff;
    // sqlite3_errmsg describes the latest call on the connection, so the message must be built
    // before another call on db. Without a connection the code alone gives the text.
    std::string what = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code);
    if (primary == SQLITE_CORRUPT) return path + ": the store is damaged (" + what + ")";
    if (primary == SQLITE_NOTADB) return path + ": not a recording store (" + what + ")";
    if (primary == SQLITE_FULL) return path + ": the disk is full; free some space";
    if (primary == SQLITE_CANTOPEN) return path + ": cannot open it (" + what + ")";
    return path + ": " + what;
}

// Keeps a reference to file, not a copy, so that string must outlive the statement. The SQL's
// length is passed along, so the view needs no terminating zero.
Statement::Statement(sqlite3 *db, std::string_view sql, const std::string &file)
    : db_(db), file_(file) {
    const int r = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr);
    // The destructor does not run when a constructor throws; nothing leaks, because SQLite leaves
    // stmt_ null when preparing fails.
    if (r != SQLITE_OK) fail(file_, db_, r);
}

Statement::~Statement() {
    sqlite3_finalize(stmt_);
}

// Parameters count from 1, while the columns read by the getters below count from 0.
Statement &Statement::bind(int i, std::int64_t v) {
    sqlite3_bind_int64(stmt_, i, v);
    return *this;
}
Statement &Statement::bind(int i, double v) {
    sqlite3_bind_double(stmt_, i, v);
    return *this;
}
Statement &Statement::bind(int i, std::string_view v) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so a view of a temporary such
    // as std::to_string(...) will do. An empty std::string is stored as empty text, not as NULL.
    sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
}
Statement &Statement::bind(int i, std::span<const unsigned char> v) {
    sqlite3_bind_blob(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
}
Statement &Statement::bindNull(int i) {
    sqlite3_bind_null(stmt_, i);
    return *this;
}

bool Statement::step() {
    const int r = sqlite3_step(stmt_);
    if (r == SQLITE_ROW) return true;
    if (r == SQLITE_DONE) return false;
    fail(file_, db_, r);
}

// Any rows are stepped over unread. The bindings are cleared afterwards, so every parameter must
// be bound again before the next run.
void Statement::run() {
    while (step()) {
    }
    reset();
}

void Statement::reset() {
    sqlite3_reset(stmt_);
    // sqlite3_reset keeps the old bindings; clearing them makes a parameter that is left unbound
    // NULL instead of the last row's value.
    sqlite3_clear_bindings(stmt_);
}

// The getters turn NULL into 0 or an empty string, so a caller that must tell them apart asks here
// first.
bool Statement::isNull(int c) const {
    return sqlite3_column_type(stmt_, c) == SQLITE_NULL;
}
std::int64_t Statement::integer(int c) const {
    return sqlite3_column_int64(stmt_, c);
}
double Statement::real(int c) const {
    return sqlite3_column_double(stmt_, c);
}
std::string Statement::text(int c) const {
    const auto *p = sqlite3_column_text(stmt_, c);
    return p == nullptr ? std::string() : std::string(reinterpret_cast<const char *>(p));
}
// The span points into SQLite's own memory and holds until the statement is stepped, reset or
// destroyed.
std::span<const unsigned char> Statement::blob(int c) const {
    const auto *p = static_cast<const unsigned char *>(sqlite3_column_blob(stmt_, c));
    const int n = sqlite3_column_bytes(stmt_, c);
    return {p, static_cast<std::size_t>(n)};
}

Database::Database(const std::string &path, bool write) : path_(path) {
    // A reader that may write the folder opens read-write all the same (and
    // writes nothing: query_only), so that it removes the log and the shared
    // memory file when it closes as the writer does; a read-only connection
    // would leave them behind.
    const bool mayWrite = write || ::access(path.c_str(), W_OK) == 0;
    // A writer creates the file if need be; a reader never does, so a missing path is an error for
    // it.
    const int flags = write      ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE
                      : mayWrite ? SQLITE_OPEN_READWRITE
                                 : SQLITE_OPEN_READONLY;
    // NOMUTEX leaves out the connection's own lock, so two threads must not use one Database at
    // the same time.
    const int r = sqlite3_open_v2(path.c_str(), &db_, flags | SQLITE_OPEN_NOMUTEX, nullptr);
    if (r != SQLITE_OK) {
        // SQLite usually hands out a connection even when opening fails. It holds the error text,
        // so the message is taken before it is closed.
        const std::string message = sqliteMessage(path_, db_, r);
        sqlite3_close(db_);
        throw StoreError(message);
    }
    sqlite3_extended_result_codes(db_, 1);
    // A reader meets the writer's commit lock for a moment at most.
    sqlite3_busy_timeout(db_, 5000);
    if (!write) {
        try {
            exec("PRAGMA query_only=1");
        } catch (...) {
            // The destructor will not run for an object whose constructor throws, so the
            // connection is closed here.
            sqlite3_close(db_);
            throw;
        }
    }
}

Database::~Database() {
    // sqlite3_close refuses to close while a prepared statement is left, so all of them must be
    // destroyed earlier.
    sqlite3_close(db_);
}

void Database::exec(std::string_view sql) {
    char *error = nullptr;
    // sqlite3_exec wants a terminating zero, which a string_view does not promise.
    const std::string text(sql);
    const int r = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &error);
    sqlite3_free(error);
    if (r != SQLITE_OK) fail(path_, db_, r);
}

void Database::createSchema() {
    // The journal mode cannot change inside a transaction, so it is set before BEGIN. The tables
    // and both identifying numbers then appear together or not at all.
    exec("PRAGMA journal_mode=WAL");
    exec("PRAGMA synchronous=FULL");
    exec("BEGIN");
    exec(kSchema);
    exec("PRAGMA application_id=" + std::to_string(kApplicationId));
    exec("PRAGMA user_version=" + std::to_string(kFormatVersion));
    exec("COMMIT");
}

void Database::checkStore() {
    std::int64_t id = 0, version = 0;
    {
        Statement s = prepare("PRAGMA application_id");
        if (s.step()) id = s.integer(0);
    }
    {
        Statement s = prepare("PRAGMA user_version");
        if (s.step()) version = s.integer(0);
    }
    // SQLite gives 0 for an application_id that was never set, so an ordinary database is turned
    // away here, before its version is looked at.
    if (id != kApplicationId)
        throw StoreError(path_ + ": not a recording store (an SQLite database of something else)");
    // With kFormatVersion 1, a version of 2 is refused as newer and 0 as no format at all.
    if (version > kFormatVersion)
        throw StoreError(path_ + ": a store of format " + std::to_string(version) +
                         ", newer than this recorder reads (" + std::to_string(kFormatVersion) +
                         "); read it with a newer quelta-record");
    if (version < 1) throw StoreError(path_ + ": not a recording store (no format version)");
    // The tables this recorder reads, with the columns it reads.
    Statement s = prepare(
        "SELECT (SELECT count(*) FROM instruments), (SELECT count(*) FROM meta),"
        " (SELECT count(*) FROM gaps WHERE 0), (SELECT count(*) FROM counts WHERE 0),"
        " (SELECT count(*) FROM clock WHERE 0), (SELECT count(*) FROM summaries WHERE 0),"
        " (SELECT count(*) FROM blocks WHERE 0)");
    // A missing table already fails in prepare. WHERE 0 keeps the large tables from being scanned,
    // while instruments and meta are really counted.
    s.step();
}

}  // namespace record::store
