/*
 * Supplies the benchmarks' login and their databases: readCredentials takes the ISC_USER and
 * ISC_PASSWORD pair from the environment, else parses the packaged password file. Each
 * ScratchDatabase makes its own temporary folder, has the local server create bench.fdb in it, and
 * drops the database and removes the folder when destroyed. connect opens a new attachment that
 * the caller owns.
 */
#include "bench/scratch_database.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace tavrix {

namespace {

std::string unquoted(std::string value) {
    // Strips one pair of double quotes only when both ends carry one, so "secret" in quotes
    // becomes secret, while a lone quote is kept.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
    return value;
}

}  // namespace

Credentials readCredentials() {
    Credentials c;
    const char* user = std::getenv("ISC_USER");
    const char* password = std::getenv("ISC_PASSWORD");
    // Both variables must be set and non-empty; otherwise the file decides both values.
    if (user && *user && password && *password) return {user, password};
    std::ifstream in("/etc/firebird/3.0/SYSDBA.password");
    for (std::string line; std::getline(in, line);) {
        // 9 and 13 are the lengths of "ISC_USER=" and "ISC_PASSWORD=", so the value starts right
        // after the equals sign.
        if (line.rfind("ISC_USER=", 0) == 0) c.user = unquoted(line.substr(9));
        if (line.rfind("ISC_PASSWORD=", 0) == 0) c.password = unquoted(line.substr(13));
    }
    if (c.user.empty()) c.user = "SYSDBA";
    if (c.password.empty())
        throw std::runtime_error(
            "no Firebird credentials: set ISC_USER and ISC_PASSWORD or make "
            "/etc/firebird/3.0/SYSDBA.password readable");
    return c;
}

ScratchDatabase::ScratchDatabase(const Credentials& credentials) : credentials_(credentials) {
    char pattern[] = "/tmp/tavrix-bench-XXXXXX";
    if (!mkdtemp(pattern)) throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
    dir_ = pattern;
    chmod(dir_.c_str(), 0777);  // the server runs as its own user and creates the file
    path_ = dir_ + "/bench.fdb";
    try {
        fb::Database::createDatabase(connectionString(), credentials.user, credentials.password, 3);
    } catch (...) {
        std::filesystem::remove_all(dir_);
        throw;
    }
}

ScratchDatabase::~ScratchDatabase() {
    // Errors from dropping are printed rather than thrown out of the destructor, and the folder is
    // removed either way.
    try {
        auto db = connect(3);
        db->dropDatabase();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "could not drop %s: %s\n", path_.c_str(), e.what());
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

std::unique_ptr<fb::Database> ScratchDatabase::connect(int dialect, const std::string& charset) const {
    auto db = std::make_unique<fb::Database>();
    db->setDatabaseName(connectionString());
    db->setUser(credentials_.user);
    db->setPassword(credentials_.password);
    db->setSqlDialect(dialect);
    db->setCharset(charset);
    db->connect();
    return db;
}

}  // namespace tavrix
