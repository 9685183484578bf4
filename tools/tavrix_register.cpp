// tavrix-register INI_FILE SERVER DBPATH
//
// Writes INI_FILE as the manager would after registering one database: the
// server SERVER with protocol TCP, and DBPATH as the only registration,
// served all day (00:00 to 23:59) every day. The login comes from ISC_USER and
// ISC_PASSWORD, never from the command line; the password is stored in its
// cipher form, and the file is left readable by its owner only.
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>

#include "config/config_types.h"
#include "config/database_collection.h"

namespace {

std::string Environment(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value && *value ? value : fallback;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: tavrix-register INI_FILE SERVER DBPATH\n"
                     "       (login from ISC_USER and ISC_PASSWORD)\n";
        return 2;
    }
    try {
        TDatabaseCollection registrations{std::filesystem::path(argv[1])};
        registrations.Clear();
        registrations.SetSyncItems(true);
        registrations.SetServer(argv[2]);
        registrations.SetProtocol(DBProtocol::TCP);

        TDatabaseItem& item = registrations.Add();
        item.SetDBPath(argv[3]);
        item.SetLogin(Environment("ISC_USER", "SYSDBA"));
        item.SetPassword(Environment("ISC_PASSWORD", ""));
        const TTimeInterval allDay{DateTime::fromTime(0, 0), DateTime::fromTime(23, 59)};
        for (int day = 0; day < 7; ++day) SetWorkTime(item, day, allDay);

        registrations.SaveData();
    } catch (const std::exception& e) {
        std::cerr << "tavrix-register: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
