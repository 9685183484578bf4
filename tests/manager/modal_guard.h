#pragma once

#include <QMessageBox>
#include <QObject>
#include <QStringList>
#include <QTimer>
#include <deque>

namespace tavrix {

// Answers the modal message boxes a test expects, in the order expected, and
// closes any other modal window at once, noting it as a problem, so that a
// test fails instead of hanging. Check problems() after the action.
class ModalGuard : public QObject {
    Q_OBJECT

  public:
    ModalGuard();

    // The next box: its icon and its exact text, and the button to press.
    ModalGuard& expect(QMessageBox::Icon icon, const QString& text,
                       QMessageBox::StandardButton answer = QMessageBox::Ok);

    // Unexpected boxes, and expected boxes that did not come.
    QStringList problems() const;
    // Boxes answered so far.
    int answered() const { return answered_; }
    // The informative texts of the boxes answered, in order.
    const QStringList& informativeTexts() const { return informativeTexts_; }

  private:
    struct ExpectedBox {
        QMessageBox::Icon icon;
        QString text;
        QMessageBox::StandardButton answer;
    };

    void poll();

    QTimer timer_;
    std::deque<ExpectedBox> expected_;
    QStringList problems_;
    QStringList informativeTexts_;
    int answered_ = 0;
};

// Fails the running test with the guard's problems.
#define VERIFY_MODALS(guard)                                              \
    do {                                                                  \
        const QStringList problems_ = (guard).problems();                 \
        QVERIFY2(problems_.isEmpty(), qPrintable(problems_.join(" | "))); \
    } while (false)

}  // namespace tavrix
