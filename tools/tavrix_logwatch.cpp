// tavrix-logwatch DATABASE
//
// Shows a scheduler database at work: first its tasks with their next due
// times, then every run that the service logs in SHD$LOG, one line per run, as
// it appears (polling once a second), until SIGINT or SIGTERM. The login
// comes from ISC_USER and ISC_PASSWORD, never from the command line.
#include <signal.h>

#include <chrono>
#include <csignal>
#include <exception>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "fb/database.h"
#include "fb/query.h"
#include "fb/transaction.h"
#include "tools/login.h"

namespace tavrix {

namespace {

// Set only by the signal handler and read by main's loop. sig_atomic_t and volatile are what a
// signal handler may safely write.
volatile std::sig_atomic_t stopRequested = 0;

void requestStop(int) {
    stopRequested = 1;
}

// "YYYY-MM-DD HH:MM:SS" of a date-time; "never" for the schema's NEVER.
std::string moment(const fb::Field& field) {
    // NULL, for example a task with no SHD$LAST row, prints as "-".
    if (field.isNull()) return "-";
    // The first 19 characters of the ISO text give date and time to the second.
    const std::string text = field.asDateTime().toIsoString().substr(0, 19);
    // Any time on 9999-12-31, the schema's NEVER, is printed as a phrase instead.
    return text.starts_with("9999-12-31") ? "never (event-driven or no further run)" : text;
}

void printTasks(fb::Database& db) {
    // Each call reads in its own short read-only, read-committed transaction, committed at the
    // end. So every poll sees the rows committed by then.
    fb::Transaction tr(db, {"read", "read_committed", "rec_version", "nowait"});
    tr.start();
    fb::Query q(db, tr);
    // The left join keeps tasks that have no SHD$LAST row; their next time prints as "-".
    q.setSql("select T.ID, T.NAME, L.NEXT_TIME from SHD$TASKS T left join SHD$LAST L on L.ID = T.ID "
             "where T.TASK_ACTIVE = 1 order by T.ID");
    std::cout << "Tasks:\n";
    for (q.execute(); !q.eof(); q.next()) {
        std::cout << "  " << std::setw(3) << q.field("ID").asInt() << "  " << std::left << std::setw(44)
                  << q.field("NAME").asString() << std::right << "  next: " << moment(q.field("NEXT_TIME"))
                  << "\n";
    }
    q.close();
    tr.commit();
    std::cout << std::flush;
}

int64_t lastLogNumber(fb::Database& db) {
    fb::Transaction tr(db, {"read", "read_committed", "rec_version", "nowait"});
    tr.start();
    fb::Query q(db, tr);
    // coalesce gives 0 for an empty log. Either way, only runs logged after start-up are printed.
    q.setSql("select coalesce(max(N), 0) from SHD$LOG");
    q.execute();
    const int64_t last = q.field(0).asInt64();
    q.close();
    tr.commit();
    return last;
}

// Prints the runs logged after `last`; returns the number of the newest.
int64_t printNewRuns(fb::Database& db, int64_t last) {
    fb::Transaction tr(db, {"read", "read_committed", "rec_version", "nowait"});
    tr.start();
    fb::Query q(db, tr);
    // Only rows numbered above last, in order, so each run is printed once.
    q.setSql("select G.N, G.ID, T.NAME, G.TIME_START, G.DURATION, G.EXEC_RESULT, G.ERROR_FLAG, G.INSERTED, "
             "G.UPDATED, G.DELETED, L.NEXT_TIME from SHD$LOG G left join SHD$TASKS T on T.ID = G.ID "
             "left join SHD$LAST L on L.ID = G.ID where G.N > ? order by G.N");
    q.param(0).setInt(last);
    for (q.execute(); !q.eof(); q.next()) {
        // last advances row by row. With no new rows, the value passed in is returned unchanged.
        last = q.field("N").asInt64();
        std::ostringstream line;
        line << moment(q.field("TIME_START")) << "  run " << last << "  task " << q.field("ID").asInt() << " \""
             << q.field("NAME").asString() << "\"  " << (q.field("ERROR_FLAG").asInt() ? "ERROR: " : "")
             << q.field("EXEC_RESULT").asString() << "  (inserted " << q.field("INSERTED").asInt()
             << ", updated " << q.field("UPDATED").asInt() << ", deleted " << q.field("DELETED").asInt()
             << ")  next: " << moment(q.field("NEXT_TIME"));
        // endl flushes each line so it shows up at once, even through a pipe.
        std::cout << line.str() << std::endl;
    }
    q.close();
    tr.commit();
    return last;
}

}  // namespace

}  // namespace tavrix

using namespace tavrix;

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: tavrix-logwatch DATABASE\n"
                     "       (login from ISC_USER and ISC_PASSWORD)\n";
        return 2;
    }
    // Both signals only set the flag, so the loop ends and the connection is closed normally.
    std::signal(SIGINT, requestStop);
    std::signal(SIGTERM, requestStop);
    try {
        fb::Database db;
        db.setDatabaseName(argv[1]);
        const tools::Login login = tools::loginFromEnvironment();
        db.setUser(login.user);
        db.setPassword(login.password);
        db.connect();
        printTasks(db);
        int64_t last = lastLogNumber(db);
        std::cout << "Runs, as the service logs them in SHD$LOG:" << std::endl;
        while (!stopRequested) {
            last = printNewRuns(db, last);
            // The second between polls is slept in 100 ms steps, so a stop request ends the wait
            // within about a tenth of a second.
            for (int i = 0; i < 10 && !stopRequested; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        db.disconnect();
    } catch (const std::exception& e) {
        std::cerr << "tavrix-logwatch: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
