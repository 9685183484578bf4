#pragma once

#include <memory>
#include <string>

#include "fb/database.h"

namespace tavrix::test {

// SYSDBA credentials for integration tests: ISC_USER / ISC_PASSWORD from the
// environment, else read from /etc/firebird/3.0/SYSDBA.password.
struct FbCredentials {
    std::string user;
    std::string password;
    static const FbCredentials& get();
};

// A fresh, empty database on the local server (dialect 3 and default
// character set NONE unless told), in a
// temporary folder the firebird user may write. Dropped, with its folder, when
// the object is destroyed.
class TempDatabase {
  public:
    explicit TempDatabase(int dialect = 3, const std::string& defaultCharset = "");
    ~TempDatabase();
    TempDatabase(const TempDatabase&) = delete;
    TempDatabase& operator=(const TempDatabase&) = delete;

    const std::string& path() const { return path_; }  // file path on this machine
    std::string connectionString() const { return "localhost:" + path_; }
    const std::string& directory() const { return dir_; }

    // A connected fb::Database on this file (charset empty = NONE).
    std::unique_ptr<fb::Database> connect(const std::string& charset = "", int dialect = 3) const;

    // Runs SQL text through isql-fb on this database (statements end with ';');
    // returns isql's combined output; fails the calling test on a non-zero exit
    // only when expectSuccess is true.
    std::string isql(const std::string& sql, bool expectSuccess = true) const;

  private:
    std::string dir_;
    std::string path_;
};

}  // namespace tavrix::test
