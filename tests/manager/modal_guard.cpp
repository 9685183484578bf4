/*
 * Answers and checks modal windows for tests. A 10 ms timer started in the constructor polls the
 * active modal widget. When that widget is a message box whose icon and text equal the front
 * expectation, the expectation's button is clicked and the box's informative text is noted. Any
 * other visible modal is noted as a problem and rejected or closed, so a test never blocks.
 * problems() adds every expectation still waiting.
 */
#include "modal_guard.h"

#include <QAbstractButton>
#include <QApplication>

namespace tavrix {

namespace {

QString describe(QWidget* modal) {
    if (auto* box = qobject_cast<QMessageBox*>(modal)) {
        // Boxes are described by icon number and text, other windows by class name and title.
        return QString("box (icon %1): \"%2\"").arg(box->icon()).arg(box->text());
    }
    return QString("window %1 \"%2\"").arg(modal->metaObject()->className(), modal->windowTitle());
}

}  // namespace

ModalGuard::ModalGuard() {
    timer_.setInterval(10);
    connect(&timer_, &QTimer::timeout, this, &ModalGuard::poll);
    timer_.start();
}

ModalGuard& ModalGuard::expect(QMessageBox::Icon icon, const QString& text,
                               QMessageBox::StandardButton answer) {
    expected_.push_back({icon, text, answer});
    return *this;
}

QStringList ModalGuard::problems() const {
    QStringList problems = problems_;
    for (const auto& box : expected_) {
        problems << QString("expected box (icon %1) did not come: \"%2\"").arg(box.icon).arg(box.text);
    }
    return problems;
}

void ModalGuard::poll() {
    QWidget* modal = QApplication::activeModalWidget();
    if (!modal || !modal->isVisible()) return;
    auto* box = qobject_cast<QMessageBox*>(modal);
    // Only the front expectation is compared, so boxes must come in the order they were expected.
    if (box && !expected_.empty() && box->icon() == expected_.front().icon &&
        box->text() == expected_.front().text) {
        QAbstractButton* button = box->button(expected_.front().answer);
        expected_.pop_front();
        ++answered_;
        informativeTexts_ << box->informativeText();
        if (button) {
            button->click();
            return;
        }
        problems_ << "the expected box has no such button: " + describe(modal);
    } else {
        problems_ << "unexpected " + describe(modal);
    }
    // Dialogs are rejected, other modal windows closed; the problem is already recorded.
    if (auto* dialog = qobject_cast<QDialog*>(modal)) {
        dialog->reject();
    } else {
        modal->close();
    }
}

}  // namespace tavrix
