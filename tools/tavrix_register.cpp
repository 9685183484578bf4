// tavrix-register INI_FILE SERVER DBPATH
//
// Writes INI_FILE as the manager would after registering one database: the
// server SERVER with protocol TCP, and DBPATH as the only registration,
// served all day (00:00 to 23:59) every day. The login comes from ISC_USER and
// ISC_PASSWORD, never from the command line; the password is stored in its
// cipher form, and the file is left readable by its owner only.
#include <exception>
#include <iostream>
#include <string>

#include "config/config_types.h"
#include "config/registration_store.h"
#include "tools/login.h"

using namespace tavrix;

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: tavrix-register INI_FILE SERVER DBPATH\n"
                     "       (login from ISC_USER and ISC_PASSWORD)\n";
        return 2;
    }
    try {
        RegistrationStore registrations{std::filesystem::path(argv[1])};
        registrations.clear();
        registrations.setSyncItems(true);
        registrations.setServer(argv[2]);
        registrations.setProtocol(DbProtocol::TCP);

        Registration& item = registrations.add();
        item.setDbPath(argv[3]);
        const tools::Login login = tools::loginFromEnvironment();
        item.setLogin(login.user);
        item.setPassword(login.password);
        const TimeInterval allDay{DateTime::fromTime(0, 0), DateTime::fromTime(23, 59)};
        for (int day = 0; day < 7; ++day) setWorkTime(item, day, allDay);

        registrations.saveData();
    } catch (const std::exception& e) {
        std::cerr << "tavrix-register: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
