#include "manager/win1251.h"

#include <QStringDecoder>
#include <QStringEncoder>

#include "common/errors.h"

namespace tavrix {

namespace {

constexpr char kCodePage[] = "windows-1251";

// An encoder counts the characters it could not convert for its whole life,
// so each text gets a fresh one.
QStringEncoder win1251Encoder() {
    return QStringEncoder(kCodePage, QStringEncoder::Flag::Stateless);
}

bool isWin1251(QStringView text) {
    QStringEncoder encoder = win1251Encoder();
    [[maybe_unused]] const QByteArray bytes = encoder.encode(text);
    return !encoder.hasError();
}

}  // namespace

QString win1251ToUnicode(const std::string& bytes) {
    // Every byte decodes, so one decoder serves every text.
    thread_local QStringDecoder decoder(kCodePage, QStringDecoder::Flag::Stateless);
    return decoder.decode(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())));
}

std::string unicodeToWin1251(const QString& text, const QString& what) {
    QStringEncoder encoder = win1251Encoder();
    const QByteArray bytes = encoder.encode(text);
    if (!encoder.hasError()) return bytes.toStdString();
    for (QChar ch : text) {
        if (isWin1251(QStringView(&ch, 1))) continue;
        throw UserError(QString("%1: the character \"%2\" (U+%3) cannot be stored in the database's "
                                "character set WIN1251.")
                            .arg(what, QString(ch), QString::number(ch.unicode(), 16).toUpper())
                            .toStdString());
    }
    return bytes.toStdString();  // not reached: the encoder failed on some character
}

}  // namespace tavrix
