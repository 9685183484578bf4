#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/date_time.h"

namespace tavrix::fb {

class Database;
class Transaction;

// Rows the last execution of a statement inserted, updated and deleted (its
// own DML, EXECUTE BLOCK included; not DML in procedures or triggers).
struct RowCounts {
    int64_t inserted = 0;
    int64_t updated = 0;
    int64_t deleted = 0;
    friend bool operator==(const RowCounts&, const RowCounts&) = default;
};

// A parameter of a prepared statement. Set before execute().
class Param {
public:
    virtual ~Param() = default;
    virtual void setNull() = 0;
    virtual void setInt(int64_t value) = 0;
    virtual void setDouble(double value) = 0;
    // Bytes in the connection character set; BLOB parameters take any length.
    virtual void setString(const std::string& value) = 0;
    // DATE, TIME and TIMESTAMP parameters alike.
    virtual void setDateTime(DateTime value) = 0;
};

// A column of the current row. Conversions between numbers, text and
// date-times follow the usual rules; a failed conversion throws fb::Error.
class Field {
public:
    virtual ~Field() = default;
    virtual const std::string& name() const = 0;  // alias as the server reports it
    virtual bool isNull() const = 0;
    virtual int64_t asInt64() const = 0;  // NULL reads as 0
    int asInt() const { return static_cast<int>(asInt64()); }
    virtual double asDouble() const = 0;          // NULL reads as 0
    virtual std::string asString() const = 0;     // NULL reads as ""; BLOB text is read whole
    virtual DateTime asDateTime() const = 0;      // DATE, TIME, TIMESTAMP; NULL reads as 0
};

// One SQL statement on a connection and a transaction. Parameters are
// positional "?" or named ":NAME" (translated to "?" outside quotes and
// comments; a name may repeat and is set everywhere at once; both kinds in one
// text are refused). PSQL bodies (EXECUTE BLOCK, CREATE/ALTER PROCEDURE,
// TRIGGER) are sent as written.
//
// Threads: used on the thread that holds its Database (see Database), with the
// Param and Field objects it hands out.
class Query {
public:
    Query(Database& db, Transaction& tr);
    ~Query();
    Query(const Query&) = delete;
    Query& operator=(const Query&) = delete;

    // Closes and unprepares; the statement is prepared at the next execute().
    void setSql(const std::string& sql);
    // Releases the server's statement and keeps the text: the statement is
    // prepared again at the next execute(). For a query kept across
    // transactions or reconnections.
    void unprepare();
    const std::string& sql() const;

    // When set, execute() starts the transaction if it is not active;
    // otherwise executing in an inactive transaction throws fb::Error.
    void setAutoStartTransaction(bool on);

    void prepare();
    size_t paramCount();
    Param& param(size_t index);               // 0-based, in order of appearance
    Param& param(const std::string& name);    // case-insensitive; every occurrence

    // Executes the statement. A statement that returns rows is opened and its
    // first row fetched at once: eof() is then true when there was none.
    void execute();
    // Moves to the next row; returns false (and eof() becomes true) at the end.
    bool next();
    bool eof() const;
    // Closes an open cursor; parameters and preparation are kept.
    void close();
    bool isOpen() const;

    size_t fieldCount() const;
    const Field& field(size_t index) const;
    const Field& field(const std::string& name) const;  // case-insensitive; throws fb::Error if unknown

    RowCounts rowCounts() const;

private:
    // Runs f; an fb::Error it throws is thrown again with its message as
    // UTF-8 when the connection's text is (Database::setTextInUtf8).
    template <typename F>
    auto withMessagesInUtf8(F&& f);

    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tavrix::fb
