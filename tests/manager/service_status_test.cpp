/*
 * Data-driven Qt tests for three service-status helpers: cutting arguments off a service image
 * path, taking the program path out of a systemd command line, and naming a numeric service state.
 * Each checked slot has a `_data` companion that declares named columns and adds one row per case.
 * QTest runs the slot once for each row, and QFETCH reads that row's values by column name.
 * `runServiceStatusTests` runs every slot through `qExec`.
 */
#include "platform/service_status.h"

#include <QTest>

namespace tavrix {

class ServiceStatusTest : public QObject {
    Q_OBJECT

  private slots:
    // The rows show the cut: arguments after the file name go, but blanks inside directory names
    // stay. With no directory, "/install" stays as part of the result while "-x" is dropped. An
    // empty path stays empty.
    void stripImagePathArgsKeepsBlanksOfDirectories_data() {
        QTest::addColumn<QString>("imagePath");
        QTest::addColumn<QString>("stripped");
        QTest::newRow("plain") << "/opt/tavrix/TavrixSvc"
                               << "/opt/tavrix/TavrixSvc";
        QTest::newRow("arguments") << "/opt/tavrix/TavrixSvc -a b"
                                   << "/opt/tavrix/TavrixSvc";
        QTest::newRow("blanks in directories") << "/opt/my tavrix/bin dir/TavrixSvc"
                                               << "/opt/my tavrix/bin dir/TavrixSvc";
        QTest::newRow("both") << "/opt/my tavrix/TavrixSvc  --x y"
                              << "/opt/my tavrix/TavrixSvc";
        QTest::newRow("no directory") << "TavrixSvc /install"
                                      << "TavrixSvc /install";
        QTest::newRow("bare name") << "TavrixSvc -x"
                                   << "TavrixSvc";
        QTest::newRow("empty") << ""
                               << "";
    }
    void stripImagePathArgsKeepsBlanksOfDirectories() {
        QFETCH(QString, imagePath);
        QFETCH(QString, stripped);
        // The helpers take and return `std::string`, so the row's `QString`s are converted both
        // ways around the call.
        QCOMPARE(QString::fromStdString(stripImagePathArgs(imagePath.toStdString())), stripped);
    }

    // The rows show the rules: leading "-", "@" and "+" prefixes are dropped. A quoted first word
    // keeps its blanks and has its backslash-escaped quotes unescaped. An unquoted path keeps the
    // blanks of its directories.
    void imagePathOfReadsSystemdCommandLines_data() {
        QTest::addColumn<QString>("execStart");
        QTest::addColumn<QString>("image");
        QTest::newRow("plain") << "/opt/t/TavrixSvc"
                               << "/opt/t/TavrixSvc";
        QTest::newRow("prefixes") << "-@/opt/t/TavrixSvc run"
                                  << "/opt/t/TavrixSvc";
        QTest::newRow("quoted") << "\"/opt/my dir/TavrixSvc\" /etc/tavrix x"
                                << "/opt/my dir/TavrixSvc";
        QTest::newRow("quoted, escapes") << "+\"/opt/a \\\"b\\\"/TavrixSvc\""
                                         << "/opt/a \"b\"/TavrixSvc";
        QTest::newRow("unquoted with blanks") << "/opt/my dir/TavrixSvc -x"
                                              << "/opt/my dir/TavrixSvc";
    }
    void imagePathOfReadsSystemdCommandLines() {
        QFETCH(QString, execStart);
        QFETCH(QString, image);
        QCOMPARE(QString::fromStdString(imagePathOf(execStart.toStdString())), image);
    }

    // States 0 to 7 map, in order, to the eight names in the array. Any other number, such as 9 or
    // -1, gives "Service status unknown: " followed by that number.
    void serviceStateTextNamesEveryState_data() {
        QTest::addColumn<int>("state");
        QTest::addColumn<QString>("text");
        const char* names[] = {"not installed",       "stopped",          "starting", "stopping", "running",
                               "continue is pending", "pause is pending", "paused"};
        // The "%d" row name makes each row's label its state number, so a failure names the state
        // that failed.
        for (int state = 0; state < 8; ++state) QTest::addRow("%d", state) << state << names[state];
        QTest::newRow("9") << 9 << "Service status unknown: 9";
        QTest::newRow("-1") << -1 << "Service status unknown: -1";
    }
    void serviceStateTextNamesEveryState() {
        QFETCH(int, state);
        QFETCH(QString, text);
        QCOMPARE(QString::fromStdString(serviceStateText(state)), text);
    }
};

// Returns `qExec`'s result, which is nonzero when any test row failed.
int runServiceStatusTests(int argc, char** argv) {
    ServiceStatusTest test;
    return QTest::qExec(&test, argc, argv);
}

}  // namespace tavrix

#include "service_status_test.moc"
