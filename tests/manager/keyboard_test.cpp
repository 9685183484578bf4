// The keyboard reaches every field: each has a caption with an Alt key, and
// Tab leaves the grids.
#include <QAbstractSpinBox>
#include <QCheckBox>
#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <QSpinBox>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <QTimeEdit>
#include <functional>
#include <memory>

#include "manager/databases_panel.h"
#include "manager/log_viewer.h"
#include "manager/registration_dialog.h"
#include "manager/task_editor.h"
#include "modal_guard.h"
#include "named_child.h"

namespace tavrix {

namespace {

bool hasAltKey(const QString& text) {
    const qsizetype amp = text.indexOf('&');
    return amp >= 0 && amp + 1 < text.size() && text[amp + 1].isLetter();
}

// A field: an input control that is not a part of another one.
bool isField(const QWidget* widget) {
    if (qobject_cast<const QAbstractSpinBox*>(widget->parentWidget()) ||
        qobject_cast<const QComboBox*>(widget->parentWidget()) ||
        qobject_cast<const QAbstractItemView*>(widget->parentWidget()) ||
        qobject_cast<const QHeaderView*>(widget->parentWidget()))
        return false;
    return qobject_cast<const QLineEdit*>(widget) || qobject_cast<const QComboBox*>(widget) ||
           qobject_cast<const QAbstractSpinBox*>(widget) || qobject_cast<const QPlainTextEdit*>(widget) ||
           qobject_cast<const QListWidget*>(widget);
}

// The fields of the window that no caption with an Alt key leads to, and the
// check boxes and radio buttons without one.
QStringList unreachable(const QWidget* window, const QList<const QWidget*>& reachedOtherwise) {
    QStringList missing;
    const QList<QLabel*> labels = window->findChildren<QLabel*>();
    for (const QWidget* widget : window->findChildren<QWidget*>()) {
        if (const auto* button = qobject_cast<const QAbstractButton*>(widget);
            button && (qobject_cast<const QCheckBox*>(button) || qobject_cast<const QRadioButton*>(button))) {
            if (!hasAltKey(button->text()) && !reachedOtherwise.contains(widget))
                missing << button->objectName() + " \"" + button->text() + "\"";
            continue;
        }
        if (!isField(widget) || reachedOtherwise.contains(widget)) continue;
        const bool reached = std::any_of(labels.begin(), labels.end(), [widget](const QLabel* label) {
            return label->buddy() == widget && hasAltKey(label->text());
        });
        if (!reached) missing << widget->objectName();
    }
    return missing;
}

}  // namespace

class KeyboardTest : public QObject {
    Q_OBJECT

  private slots:
    void everyFieldHasACaptionWithAnAltKeyAndTabLeavesTheGrid() {
        QTemporaryDir dir;
        struct Window {
            const char* name;
            std::function<std::unique_ptr<QWidget>()> create;
            // Fields reached through another control (the radio button before
            // them), and the window's grid.
            std::function<QList<const QWidget*>(QWidget*)> reachedOtherwise;
            std::function<QTableView*(QWidget*)> grid;
        };
        const Window windows[] = {
            {"task editor", [] { return std::make_unique<TaskEditor>(nullptr); },
             [](QWidget* w) {
                 auto* editor = static_cast<TaskEditor*>(w);
                 // The editor shows more fields at once than there are letters
                 // for distinct Alt keys: the second of a pair is one Tab after
                 // the first (last run, repeated password, done folder), and
                 // the day-of-month choice an arrow key from the week-day one.
                 return QList<const QWidget*>{child<QSpinBox>(*editor, "dayOfMonthSpin"),
                                              child<QComboBox>(*editor, "monthsWeekDayCombo"),
                                              child<QWidget>(*editor, "lastRunEdit"),
                                              child<QWidget>(*editor, "repeatPasswordEdit"),
                                              child<QWidget>(*editor, "doneFolderEdit"),
                                              child<QWidget>(*editor, "dayOfMonthRadio")};
             },
             [](QWidget* w) { return child<QTableView>(*static_cast<TaskEditor*>(w), "taskGrid"); }},
            {"log viewer", [] { return std::make_unique<LogViewer>(nullptr); },
             [](QWidget*) { return QList<const QWidget*>{}; },
             [](QWidget* w) { return static_cast<LogViewer*>(w)->runGrid_; }},
            {"registration dialog", [] { return std::make_unique<RegistrationDialog>(nullptr); },
             [](QWidget* w) {
                 // Each day's end follows its start, which the day's name leads to.
                 QList<const QWidget*> ends;
                 for (const QWidget* end : static_cast<RegistrationDialog*>(w)->endEdits_) ends << end;
                 return ends;
             },
             [](QWidget*) { return static_cast<QTableView*>(nullptr); }},
            {"databases panel",
             [&dir] {
                 auto sheet = std::make_unique<QWidget>();
                 new DatabasesPanel(sheet.get(), sheet.get(), dir.filePath("Tavrix.ini").toStdString());
                 return sheet;
             },
             [](QWidget*) { return QList<const QWidget*>{}; },
             [](QWidget* w) { return w->findChild<DatabasesPanel*>()->registrationGrid_; }},
        };
        for (const Window& window : windows) {
            ModalGuard guard;
            const std::unique_ptr<QWidget> widget = window.create();
            const QStringList missing = unreachable(widget.get(), window.reachedOtherwise(widget.get()));
            QVERIFY2(missing.isEmpty(), qPrintable(QString(window.name) + ": " + missing.join(", ")));
            if (QTableView* grid = window.grid(widget.get())) {
                widget->show();
                widget->activateWindow();
                QVERIFY(QTest::qWaitForWindowActive(widget.get()));
                grid->setFocus();
                QTRY_VERIFY(grid->hasFocus());
                QTest::keyClick(grid, Qt::Key_Tab);
                QVERIFY2(!grid->hasFocus(), window.name);
                widget->hide();
            }
            VERIFY_MODALS(guard);
        }
    }
};

int runKeyboardTests(int argc, char** argv) {
    KeyboardTest test;
    return QTest::qExec(&test, argc, argv);
}

}  // namespace tavrix

#include "keyboard_test.moc"
