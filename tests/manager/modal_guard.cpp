#include "modal_guard.h"

#include <QAbstractButton>
#include <QApplication>

namespace {

QString Describe(QWidget* modal) {
    if (auto* box = qobject_cast<QMessageBox*>(modal)) {
        return QString("box (icon %1): \"%2\"").arg(box->icon()).arg(box->text());
    }
    return QString("window %1 \"%2\"").arg(modal->metaObject()->className(), modal->windowTitle());
}

}  // namespace

TModalGuard::TModalGuard() {
    FTimer.setInterval(10);
    connect(&FTimer, &QTimer::timeout, this, &TModalGuard::Poll);
    FTimer.start();
}

TModalGuard& TModalGuard::Expect(QMessageBox::Icon icon, const QString& text,
                                 QMessageBox::StandardButton answer) {
    FExpected.push_back({icon, text, answer});
    return *this;
}

QStringList TModalGuard::Problems() const {
    QStringList problems = FProblems;
    for (const auto& box : FExpected) {
        problems << QString("expected box (icon %1) did not come: \"%2\"").arg(box.Icon).arg(box.Text);
    }
    return problems;
}

void TModalGuard::Poll() {
    QWidget* modal = QApplication::activeModalWidget();
    if (!modal || !modal->isVisible()) return;
    auto* box = qobject_cast<QMessageBox*>(modal);
    if (box && !FExpected.empty() && box->icon() == FExpected.front().Icon &&
        box->text() == FExpected.front().Text) {
        QAbstractButton* button = box->button(FExpected.front().Answer);
        FExpected.pop_front();
        ++FAnswered;
        if (button) {
            button->click();
            return;
        }
        FProblems << "the expected box has no such button: " + Describe(modal);
    } else {
        FProblems << "unexpected " + Describe(modal);
    }
    if (auto* dialog = qobject_cast<QDialog*>(modal)) {
        dialog->reject();
    } else {
        modal->close();
    }
}
