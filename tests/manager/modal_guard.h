#pragma once

#include <QMessageBox>
#include <QObject>
#include <QStringList>
#include <QTimer>
#include <deque>

// Answers the modal message boxes a test expects, in the order expected, and
// closes any other modal window at once, noting it as a problem, so that a
// test fails instead of hanging. Check Problems() after the action.
class TModalGuard : public QObject {
    Q_OBJECT

  public:
    TModalGuard();

    // The next box: its icon and its exact text, and the button to press.
    TModalGuard& Expect(QMessageBox::Icon icon, const QString& text,
                        QMessageBox::StandardButton answer = QMessageBox::Ok);

    // Unexpected boxes, and expected boxes that did not come.
    QStringList Problems() const;
    // Boxes answered so far.
    int Answered() const { return FAnswered; }

  private:
    struct TExpectedBox {
        QMessageBox::Icon Icon;
        QString Text;
        QMessageBox::StandardButton Answer;
    };

    void Poll();

    QTimer FTimer;
    std::deque<TExpectedBox> FExpected;
    QStringList FProblems;
    int FAnswered = 0;
};

// Fails the running test with the guard's problems.
#define VERIFY_MODALS(guard)                                              \
    do {                                                                  \
        const QStringList problems_ = (guard).Problems();                 \
        QVERIFY2(problems_.isEmpty(), qPrintable(problems_.join(" | "))); \
    } while (false)
