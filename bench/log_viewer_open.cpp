// How long the execution log viewer takes to open on a busy day: a fresh
// database gets the scheduler schema, one task and N runs (default 10000)
// logged today; the viewer is then opened several times as the manager opens
// it and two times printed: until the window is shown and usable (connect,
// show, first paint; the runs are read in the background meanwhile) and until
// today's runs are in the grid, painted. The process's resident memory with
// the rows loaded is printed too.
//
// Usage: log_viewer_open [--runs N] [--opens K]

#include <QApplication>
#include <QElapsedTimer>
#include <QTableView>
#include <QThread>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/scratch_database.h"
#include "fb/query.h"
#include "fb/transaction.h"
#include "manager/log_viewer.h"
#include "schema/schema_installer.h"

namespace tavrix {

namespace {

struct Options {
    int runs = 10000;
    int opens = 5;
};

Options parseOptions(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--help") {
            std::printf("usage: log_viewer_open [--runs N] [--opens K]\n");
            std::exit(0);
        }
        if (i + 1 >= argc) throw std::invalid_argument(option + " needs a value");
        const int value = std::stoi(argv[++i]);
        if (option == "--runs")
            o.runs = value;
        else if (option == "--opens")
            o.opens = value;
        else
            throw std::invalid_argument("unknown option: " + option);
    }
    return o;
}

// One task and `runs` log rows spread over today, every fifth one failed with a
// long message, as a busy day of an interval task looks.
void fillLog(const ScratchDatabase& scratch, int runs) {
    auto db = scratch.connect(3, "WIN1251");
    SchemaInstaller().runScript(*db, TAVRIX_SCHEMA_SCRIPT);
    fb::Transaction tr(*db, {"write", "nowait", "concurrency"});
    tr.start();
    fb::Query q(*db, tr);
    q.setSql(
        "insert into SHD$TASKS (ID, NAME, SH_TYPE, TASK_ACTIVE, FIRST_RUN, END_RUN, TIME_INTERVAL, "
        "TASK_TYPE, "
        "TASK_CODE) values (1, 'Refresh totals', 1, 1, current_date, current_date + 365, '00:01:00', 0, "
        "'update TOTALS set X = X + 1')");
    q.execute();
    q.setSql(
        "execute block (RUNS integer = ?) as\n"
        "declare i integer = 0;\n"
        "declare t timestamp;\n"
        "begin\n"
        "  while (i < RUNS) do begin\n"
        "    t = cast(current_date as timestamp) + (i * 86000.0 / RUNS) / 86400.0;\n"
        "    insert into SHD$LOG (ID, TIME_START, TIME_END, EXEC_RESULT, ERROR_FLAG, INSERTED, UPDATED, "
        "DELETED)\n"
        "    values (1, :t, :t + 0.35 / 86400.0,\n"
        "      iif(mod(:i, 5) = 4, 'lock conflict on no wait transaction' || ascii_char(10) ||\n"
        "          'deadlock' || ascii_char(10) || 'update conflicts with concurrent update', 'OK'),\n"
        "      iif(mod(:i, 5) = 4, 1, 0), mod(:i, 7), 1, 0);\n"
        "    i = i + 1;\n"
        "  end\n"
        "end");
    q.param(0).setInt(runs);
    q.execute();
    tr.commit();
}

struct OpenTimes {
    double shownMs = 0;   // connected, shown with its first paint ("Loading...")
    double loadedMs = 0;  // and today's runs in the grid, painted
    int rows = 0;
    long rssKb = 0;  // the process's resident memory with the rows loaded
};

// VmRSS of /proc/self/status; 0 where there is none.
long residentKb() {
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "VmRSS:") {
            long kb = 0;
            status >> kb;
            return kb;
        }
        status.ignore(4096, '\n');
    }
    return 0;
}

OpenTimes openOnce(const ScratchDatabase& scratch) {
    OpenTimes t;
    QElapsedTimer timer;
    timer.start();
    LogViewer form(nullptr);
    form.connectAndPrepare(QString::fromStdString(scratch.connectionString()),
                           QString::fromStdString(scratch.credentials().user),
                           QString::fromStdString(scratch.credentials().password), QString());
    form.show();
    form.grab();  // forces the layout and a full paint of the grid
    QApplication::processEvents();
    t.shownMs = timer.nsecsElapsed() / 1e6;
    while (form.loading()) {
        QApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(1);
    }
    form.grab();
    QApplication::processEvents();
    t.loadedMs = timer.nsecsElapsed() / 1e6;
    t.rows = form.runGrid_->model()->rowCount();
    t.rssKb = residentKb();
    form.hide();
    return t;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

}  // namespace tavrix

using namespace tavrix;

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    try {
        const Options o = parseOptions(argc, argv);
        const ScratchDatabase scratch(readCredentials());
        QElapsedTimer fillTimer;
        fillTimer.start();
        fillLog(scratch, o.runs);
        std::printf("Log viewer: %d runs logged today in a fresh database (filled in %.0f ms), %d opens\n\n",
                    o.runs, fillTimer.nsecsElapsed() / 1e6, o.opens);
        std::printf("  open  rows shown  shown ms  loaded ms  RSS MB\n");
        std::vector<double> shown, loaded;
        const long rssBeforeKb = residentKb();
        long rssKb = 0;
        for (int i = 1; i <= o.opens; ++i) {
            const OpenTimes t = openOnce(scratch);
            std::printf("  %4d  %9d  %8.1f  %9.1f  %6.1f\n", i, t.rows, t.shownMs, t.loadedMs,
                        t.rssKb / 1024.0);
            shown.push_back(t.shownMs);
            loaded.push_back(t.loadedMs);
            rssKb = std::max(rssKb, t.rssKb);
        }
        const double worst = *std::max_element(shown.begin(), shown.end());
        std::printf("\n  median: window shown %.1f ms, rows loaded %.1f ms; slowest shown %.1f ms\n",
                    median(shown), median(loaded), worst);
        std::printf("  RSS: %.1f MB before the first open, up to %.1f MB with the rows loaded\n",
                    rssBeforeKb / 1024.0, rssKb / 1024.0);
        // The target is for the window shown and usable; the rows follow.
        std::printf("  target: opens in under 1000 ms with %d runs of one day: %s\n", o.runs,
                    worst < 1000 ? "met" : "MISSED");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "log_viewer_open: %s\n", e.what());
        return 1;
    }
    return 0;
}
