// The preview of next runs against a server that takes the connection and
// never answers.
#include "manager/next_runs_preview.h"

#include <QSignalSpy>
#include <QTest>
#include <chrono>
#include <memory>

#include "tests/support/private_server.h"

namespace tavrix {

class NextRunsPreviewTest : public QObject {
    Q_OBJECT

  private slots:
    void closingTheWindowAbandonsAConnectToASilentServer() {
        test::StallingSocket silent;
        auto preview = std::make_unique<NextRunsPreview>();
        preview->setConnection(QString::fromStdString(silent.connectionString("/silent.fdb")), "SYSDBA", "x");
        preview->request(TaskSchedule{});
        QTRY_VERIFY_WITH_TIMEOUT(silent.accepted() > 0, 5000);  // the count is connecting

        const auto closing = std::chrono::steady_clock::now();
        preview.reset();
        QVERIFY(std::chrono::steady_clock::now() - closing < std::chrono::seconds(2));
    }
};

int runNextRunsPreviewTests(int argc, char** argv) {
    NextRunsPreviewTest test;
    return QTest::qExec(&test, argc, argv);
}

}  // namespace tavrix

#include "next_runs_preview_test.moc"
