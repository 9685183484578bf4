#pragma once

#include <string>
#include <vector>

namespace Firebird {
class ITransaction;
}

namespace tavrix::fb {

class Database;

// A transaction described by parameter names: "read", "write", "nowait",
// "wait", "read_committed", "rec_version", "no_rec_version", "concurrency",
// "consistency". No names means Firebird's defaults. Rolled back when
// destroyed while active.
//
// Threads: used on the thread that holds its Database (see Database).
class Transaction {
public:
    explicit Transaction(Database& db, std::vector<std::string> params = {});
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    // Throws fb::Error for an unknown parameter name.
    void setParams(std::vector<std::string> params);
    const std::vector<std::string>& params() const { return params_; }

    void start();
    // Both throw fb::Error("Transaction is not active") when not started.
    void commit();
    void rollback();
    // Rolls back when active and swallows any failure: for clean-up paths,
    // where the connection may be gone and the transaction with it.
    void rollbackQuietly() noexcept;
    bool active() const { return handle_ != nullptr; }

    Database& database() const { return db_; }
    Firebird::ITransaction* handle() const { return handle_; }

private:
    Database& db_;
    std::vector<std::string> params_;
    Firebird::ITransaction* handle_ = nullptr;
};

}  // namespace tavrix::fb
