// One value of a query against a recording store, read-only; -1 when the
// file cannot be read or the query gives no row.
#pragma once

#include <sqlite3.h>

#include <string>

namespace record_test {

inline long long queried(const std::string &path, const std::string &query) {
    sqlite3 *db = nullptr;
    long long value = -1;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt *s = nullptr;
        if (sqlite3_prepare_v2(db, query.c_str(), -1, &s, nullptr) == SQLITE_OK &&
            sqlite3_step(s) == SQLITE_ROW)
            value = sqlite3_column_int64(s, 0);
        sqlite3_finalize(s);
    }
    sqlite3_close(db);
    return value;
}

}  // namespace record_test
