#pragma once

#include <memory>
#include <string>

#include "fb/database.h"

namespace tavrix {

// Shared by the benchmarks: the SYSDBA login and a scratch database on the
// local server.

struct Credentials {
    std::string user;
    std::string password;
};

// ISC_USER / ISC_PASSWORD, else the packaged server's SYSDBA password file.
Credentials readCredentials();

// A fresh database in a temporary folder that the server may write; dropped
// with its folder at the end.
class ScratchDatabase {
  public:
    explicit ScratchDatabase(const Credentials& credentials);
    ~ScratchDatabase();
    ScratchDatabase(const ScratchDatabase&) = delete;
    ScratchDatabase& operator=(const ScratchDatabase&) = delete;

    std::string connectionString() const { return "localhost:" + path_; }
    const std::string& path() const { return path_; }
    const std::string& dir() const { return dir_; }
    const Credentials& credentials() const { return credentials_; }

    std::unique_ptr<fb::Database> connect(int dialect, const std::string& charset = "") const;

  private:
    Credentials credentials_;
    std::string dir_;
    std::string path_;
};

}  // namespace tavrix
