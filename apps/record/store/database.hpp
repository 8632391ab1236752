// The SQLite database behind a store: a connection and its statements as
// RAII objects, the schema, and the checks that a file is a store of a
// format this recorder reads.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace record::store {

// What went wrong with a store; the text names the file and what to do.
struct StoreError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A store whose contents are damaged (not one that is no store at all).
struct DamagedStore : StoreError {
    using StoreError::StoreError;
};

// "qrec": PRAGMA application_id of a store.
constexpr std::int32_t kApplicationId = 0x71726563;
// PRAGMA user_version: the format's version.
constexpr int kFormatVersion = 1;

class Statement {
  public:
    Statement(sqlite3 *db, std::string_view sql, const std::string &file);
    ~Statement();
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;

    Statement &bind(int i, std::int64_t v);
    Statement &bind(int i, double v);
    Statement &bind(int i, std::string_view v);
    Statement &bind(int i, std::span<const unsigned char> v);
    Statement &bindNull(int i);
    template <class T>
    Statement &bind(int i, const std::optional<T> &v) {
        return v ? bind(i, *v) : bindNull(i);
    }
    // True while a row is there. Throws StoreError.
    bool step();
    // Steps to the end and resets for the next binding.
    void run();
    void reset();

    bool isNull(int c) const;
    std::int64_t integer(int c) const;
    double real(int c) const;
    std::string text(int c) const;
    std::span<const unsigned char> blob(int c) const;

  private:
    sqlite3 *db_;
    sqlite3_stmt *stmt_ = nullptr;
    const std::string &file_;
};

class Database {
  public:
    // Opens path for writing (creating it) or for reading only. Throws
    // StoreError naming the file.
    Database(const std::string &path, bool write);
    ~Database();
    Database(const Database &) = delete;
    Database &operator=(const Database &) = delete;

    void exec(std::string_view sql);
    Statement prepare(std::string_view sql) { return Statement(db_, sql, path_); }
    const std::string &path() const { return path_; }
    sqlite3 *handle() const { return db_; }

    // Makes the tables of an empty store.
    void createSchema();
    // Throws StoreError unless this is a store of a version this recorder reads.
    void checkStore();

  private:
    std::string path_;
    sqlite3 *db_ = nullptr;
};

// "PATH: what; what to do", for an error of SQLite on path.
std::string sqliteMessage(const std::string &path, sqlite3 *db, int code);

}  // namespace record::store
