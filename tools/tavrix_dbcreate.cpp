// tavrix-dbcreate [--create] DATABASE SCRIPT
//
// Runs SCRIPT (plain or zlib-compressed) against DATABASE, a connection string
// such as localhost:/var/lib/firebird/3.0/data/demo.fdb. With --create the
// database is created first. The login comes from ISC_USER and ISC_PASSWORD,
// never from the command line, where every user of the machine could read it.
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "fb/database.h"
#include "schema/schema_installer.h"
#include "tools/login.h"

namespace tavrix {

namespace {

int usage() {
    std::cerr << "usage: tavrix-dbcreate [--create] DATABASE SCRIPT\n"
                 "       (login from ISC_USER and ISC_PASSWORD)\n";
    return 2;
}

}  // namespace

}  // namespace tavrix

using namespace tavrix;

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    bool create = false;
    if (!args.empty() && args.front() == "--create") {
        create = true;
        args.erase(args.begin());
    }
    if (args.size() != 2) return usage();
    const std::string& database = args[0];
    const std::string& script = args[1];
    const tools::Login login = tools::loginFromEnvironment();

    try {
        if (create) fb::Database::createDatabase(database, login.user, login.password);
        fb::Database db;
        db.setDatabaseName(database);
        db.setUser(login.user);
        db.setPassword(login.password);
        db.setSqlDialect(3);
        db.setCharset("WIN1251");
        db.connect();
        SchemaInstaller().runScript(db, script);
        db.disconnect();
    } catch (const std::exception& e) {
        std::cerr << "tavrix-dbcreate: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
