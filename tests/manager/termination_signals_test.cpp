// SIGTERM and SIGINT reach the manager's window as a Qt signal also once the
// Firebird client library, which installs handlers of its own, has been used.
#include "manager/termination_signals.h"

#include <QSignalSpy>
#include <QTest>
#include <signal.h>

#include "fb/database.h"
#include "tests/support/firebird_fixture.h"

namespace tavrix {

class TerminationSignalsTest : public QObject {
    Q_OBJECT

  private slots:
    void bothSignalsArriveAfterTheClientLibraryConnected() {
        TerminationSignals::block();
        TerminationSignals termination;
        tavrix::test::TempDatabase temp;
        auto db = temp.connect("WIN1251", 3);  // the client library sets up its handlers
        QVERIFY(db->connected());
        QSignalSpy received(&termination, &TerminationSignals::received);
        for (const int signalNumber : {SIGTERM, SIGINT}) {
            ::raise(signalNumber);
            QTRY_VERIFY(!received.isEmpty());
            QCOMPARE(received.takeFirst().at(0).toInt(), signalNumber);
        }
    }
};

int runTerminationSignalsTests(int argc, char** argv) {
    TerminationSignalsTest test;
    return QTest::qExec(&test, argc, argv);
}

}  // namespace tavrix

#include "termination_signals_test.moc"
