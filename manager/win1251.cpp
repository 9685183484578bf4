#include "manager/win1251.h"

#include <iconv.h>

#include <QHash>
#include <array>

#include "common/errors.h"

namespace tavrix {

namespace {

// The upper half of the code page, taken once from the C library's
// converter. A byte the code page leaves undefined maps to the control
// character of the same number, so that every byte reads back unchanged.
struct CodePage {
    std::array<char16_t, 128> upper{};
    QHash<char16_t, char> reverse;

    CodePage() {
        iconv_t cd = iconv_open("UTF-16LE", "CP1251");
        for (int b = 0x80; b <= 0xFF; ++b) {
            char16_t unit = static_cast<char16_t>(b);
            if (cd != reinterpret_cast<iconv_t>(-1)) {
                char in = static_cast<char>(b);
                unsigned char out[4] = {};
                char* inPtr = &in;
                char* outPtr = reinterpret_cast<char*>(out);
                size_t inLeft = 1, outLeft = sizeof out;
                iconv(cd, nullptr, nullptr, nullptr, nullptr);
                if (iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft) != static_cast<size_t>(-1) &&
                    outLeft == sizeof out - 2) {
                    unit = static_cast<char16_t>(out[0] | (out[1] << 8));
                }
            }
            upper[b - 0x80] = unit;
            reverse.insert(unit, static_cast<char>(b));
        }
        if (cd != reinterpret_cast<iconv_t>(-1)) iconv_close(cd);
    }
};

const CodePage& codePage() {
    static const CodePage page;
    return page;
}

bool encode(QChar ch, char& out) {
    const char16_t unit = ch.unicode();
    if (unit < 0x80) {
        out = static_cast<char>(unit);
        return true;
    }
    const auto it = codePage().reverse.constFind(unit);
    if (it == codePage().reverse.constEnd()) return false;
    out = it.value();
    return true;
}

}  // namespace

QString win1251ToUnicode(const std::string& bytes) {
    QString text(static_cast<qsizetype>(bytes.size()), Qt::Uninitialized);
    QChar* out = text.data();
    const auto& upper = codePage().upper;
    for (unsigned char b : bytes) *out++ = QChar(b < 0x80 ? char16_t(b) : upper[b - 0x80]);
    return text;
}

QChar firstCharacterOutsideWin1251(const QString& text) {
    char dummy;
    for (QChar ch : text)
        if (!encode(ch, dummy)) return ch;
    return QChar();
}

std::string unicodeToWin1251(const QString& text, const QString& what) {
    std::string bytes;
    bytes.reserve(static_cast<size_t>(text.size()));
    for (QChar ch : text) {
        char b;
        if (!encode(ch, b)) {
            throw UserError(QString("%1: the character \"%2\" (U+%3) cannot be stored in the database's "
                                       "character set WIN1251.")
                                   .arg(what, QString(ch), QString::number(ch.unicode(), 16).toUpper())
                                   .toStdString());
        }
        bytes.push_back(b);
    }
    return bytes;
}

}  // namespace tavrix
