// The Databases panel on a Tavrix.ini it cannot read: UTF-16 text, binary
// content, a stored password that decodes to garbage. The reason is shown,
// and saving leaves the file as it was unless the administrator agrees.
#include <QAction>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QWidget>

#include "config/registration.h"
#include "config/registration_store.h"
#include "manager/databases_panel.h"
#include "modal_guard.h"
#include "test_runner.h"
#include "when_modal.h"

namespace tavrix {

namespace {

// Another key than the one in force: a password stored with it decodes to
// garbage here.
const std::string kOtherKey(63, 'k');

}  // namespace

// For each kind of unreadable content, the panel must give the reason when it is built, and must
// then leave the file untouched when saving is refused.
class UnreadableIniTest : public QObject {
    Q_OBJECT

  private slots:
    // Each row pairs the bytes written to Tavrix.ini with a fragment that the opening error box
    // must contain. The UTF-16 rows place a zero byte after each character of the same text (LE)
    // or before it (BE), behind the matching byte order mark.
    void theFileIsNotOverwrittenWithoutConsent_data() {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("reason");
        const QByteArray text = "[Databases]\r\nDBPath_0=/data/a.fdb\r\n";
        QByteArray utf16le("\xFF\xFE", 2), utf16be("\xFE\xFF", 2);
        for (const char ch : text) {
            utf16le += QByteArray(1, ch) + QByteArray(1, '\0');
            utf16be += QByteArray(1, '\0') + QByteArray(1, ch);
        }
        QTest::newRow("UTF-16 LE") << utf16le << "it is UTF-16 text (it begins with the byte order mark FF FE)";
        QTest::newRow("UTF-16 BE") << utf16be << "it is UTF-16 text (it begins with the byte order mark FE FF)";
        // The explicit length of 4 keeps the embedded NUL and what follows it. Built without a
        // length, the literal would stop after the x.
        QTest::newRow("a NUL byte") << text + QByteArray("x\0y\n", 4)
                                    << "it is not text: it holds a NUL byte at offset";
        // The entry is written by encodeStoredPassword, but with kOtherKey, so reading it under
        // the key in force fails when it is decoded.
        QTest::newRow("a password stored with another key")
            << text + "Options_0=" + QByteArray::fromStdString(encodeStoredPassword("secret", kOtherKey)) + "\r\n"
            << "The stored password Options_0 cannot be decoded: it does not decode to a stored password";
    }

    void theFileIsNotOverwrittenWithoutConsent() {
        QFETCH(QByteArray, content);
        QFETCH(QString, reason);
        // QTemporaryDir removes the directory and the ini file inside it when the test ends.
        QTemporaryDir dir;
        const QString iniName = dir.filePath("Tavrix.ini");
        {
            QFile file(iniName);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(content);
        }

        QWidget sheet;
        QString shown;
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        DatabasesPanel* panel = nullptr;
        {
            // The panel opens its error box inside its constructor, so the answer has to be armed
            // before the panel is built. The scope destroys the WhenModal once the panel exists,
            // which stops its timer.
            const WhenModal<QMessageBox> answer([&](QMessageBox* box) {
                icon = box->icon();
                shown = box->text();
                // Clicking Ok closes the box and lets the constructor return.
                box->button(QMessageBox::Ok)->click();
            });
            panel = new DatabasesPanel(&sheet, &sheet, iniName.toStdString());
        }
        QCOMPARE(icon, QMessageBox::Critical);
        QVERIFY2(shown.contains(reason), qPrintable(shown));
        QVERIFY2(shown.contains("Saving it replaces " + iniName + " only after you confirm it."), qPrintable(shown));
        QVERIFY(panel->readFailed());
        // The text holds a valid DBPath_0 line, yet the store stays empty after the failed read.
        QCOMPARE(panel->store().count(), 0);

        // The panel must be shown and active before typing into the server field gives it
        // something to save.
        sheet.show();
        panel->setPanelActive(true);
        panel->serverEdit_->setFocus();
        QTest::keyClicks(panel->serverEdit_, "changed");
        ModalGuard guard;
        // The guard is told which warning to expect, with its icon and text, and to answer it with
        // No. VERIFY_MODALS checks the outcome after the save is triggered.
        guard.expect(QMessageBox::Warning,
                     "The file " + iniName +
                         " could not be read when the manager started, so the list shown here does not hold its "
                         "registrations. Saving replaces the file with this list. Save anyway?",
                     QMessageBox::No);
        panel->saveAction_->trigger();
        VERIFY_MODALS(guard);
        QFile file(iniName);
        QVERIFY(file.open(QIODevice::ReadOnly));
        // After the answer No, the bytes must be unchanged, and no other file may be left beside
        // Tavrix.ini.
        QCOMPARE(file.readAll(), content);
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList{"Tavrix.ini"});
    }
};

// Runs the class through QTest and returns its number of failed tests.
int runUnreadableIniTests(int argc, char** argv) {
    UnreadableIniTest test;
    return QTest::qExec(&test, argc, argv);
}

}  // namespace tavrix

// This program runs only this class, under the manager's application object.
int main(int argc, char** argv) {
    return tavrix::runUnderManagerApplication(argc, argv, {tavrix::runUnreadableIniTests});
}

#include "unreadable_ini_test.moc"
