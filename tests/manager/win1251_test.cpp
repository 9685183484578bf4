/*
 * Tests the conversion between WIN1251 bytes and Qt strings in both directions. Single bytes are
 * checked across the whole range 0x00 to 0xFF and at chosen upper bytes, and a whole text is
 * compared against a fixed byte string. Characters the code page lacks must make unicodeToWin1251
 * throw a UserError, which errorOf turns into a string that can be compared.
 */
#include "manager/win1251.h"

#include <QTest>

#include "common/errors.h"

namespace tavrix {

namespace {

// Returns the UserError message for the text, or "no error" when the conversion succeeds. The
// field name passed is always NAME, which is why each expected message begins with it.
QString errorOf(const QString& text) {
    try {
        unicodeToWin1251(text, "NAME");
    } catch (const UserError& e) {
        return QString::fromUtf8(e.what());
    }
    return "no error";
}

}  // namespace

class Win1251Test : public QObject {
    Q_OBJECT

  private slots:
    // Every byte reads as one character and that character is stored as the
    // same byte again, the bytes the code page leaves undefined included.
    void everyByteRoundTrips() {
        // The counter is an int because a char counter would wrap after 0xFF, and the loop would
        // never end.
        for (int byte = 0x00; byte <= 0xFF; ++byte) {
            const std::string bytes(1, static_cast<char>(byte));
            const QString text = win1251ToUnicode(bytes);
            QVERIFY2(text.size() == 1, qPrintable(QString::number(byte, 16)));
            // Only bytes below 0x80 are pinned to the code point of the same number. The upper
            // bytes are checked row by row in upperBytesAreCyrillicAndSigns.
            if (byte < 0x80) QCOMPARE(text[0].unicode(), char16_t(byte));
            QCOMPARE(unicodeToWin1251(text, "byte"), bytes);
        }
    }

    void upperBytesAreCyrillicAndSigns_data() {
        QTest::addColumn<int>("byte");
        QTest::addColumn<int>("unicode");
        QTest::newRow("Ђ") << 0x80 << 0x0402;
        QTest::newRow("€") << 0x88 << 0x20AC;
        // An undefined byte reads as the code point of the same number, and that is how it
        // round-trips.
        QTest::newRow("undefined 0x98") << 0x98 << 0x0098;
        QTest::newRow("Ё") << 0xA8 << 0x0401;
        QTest::newRow("№") << 0xB9 << 0x2116;
        QTest::newRow("ё") << 0xB8 << 0x0451;
        QTest::newRow("А") << 0xC0 << 0x0410;
        QTest::newRow("я") << 0xFF << 0x044F;
    }
    void upperBytesAreCyrillicAndSigns() {
        QFETCH(int, byte);
        QFETCH(int, unicode);
        QCOMPARE(win1251ToUnicode(std::string(1, static_cast<char>(byte))), QString(QChar(unicode)));
    }

    void textsConvertBothWays() {
        const QString text = QString::fromUtf8("Сверка остатков №5: OK");
        const std::string bytes = unicodeToWin1251(text, "NAME");
        // The literal is split before the 5 because a hex escape takes every hex digit that
        // follows it, so a 5 written straight after the escape would become part of it.
        QCOMPARE(bytes, std::string("\xd1\xe2\xe5\xf0\xea\xe0 \xee\xf1\xf2\xe0\xf2\xea\xee\xe2 \xb9"
                                    "5: OK"));
        QCOMPARE(win1251ToUnicode(bytes), text);
        // An empty input gives an empty string, which compares equal to QString().
        QCOMPARE(win1251ToUnicode(""), QString());
    }

    // The first character outside the code page is named; nothing is stored.
    void charactersOutsideTheCodePageAreRefused_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("error");
        QTest::newRow("check mark") << QString::fromUtf8("ok ✓ ü")
                                    << QString::fromUtf8(
                                           "NAME: the character \"✓\" (U+2713) cannot be stored in the "
                                           "database's character set WIN1251.");
        QTest::newRow("umlaut") << QString::fromUtf8("Grüße")
                                << QString::fromUtf8(
                                       "NAME: the character \"ü\" (U+FC) cannot be stored in the "
                                       "database's character set WIN1251.");
        // Byte 0x80 reads as U+0402, so no byte stands for U+0080, and the character is refused.
        QTest::newRow("control character of a Cyrillic byte")
            << QString(QChar(0x80))
            << QString::fromUtf8(
                   "NAME: the character \"\u0080\" (U+80) cannot "
                   "be stored in the database's character set "
                   "WIN1251.");
        // A character outside the BMP takes two UTF-16 units, and the error names the first of
        // them, the high surrogate.
        QTest::newRow("outside the BMP")
            << QString::fromUtf8("a😀")
            << QString("NAME: the character \"") + QChar(0xD83D) +
                   "\" (U+D83D) cannot be stored in the database's character set "
                   "WIN1251.";
        // Ё and € are both in the code page, so the whole text converts without error.
        QTest::newRow("all in the code page") << QString::fromUtf8("Ёлка €") << "no error";
    }
    void charactersOutsideTheCodePageAreRefused() {
        QFETCH(QString, text);
        QFETCH(QString, error);
        // errorOf builds the actual message with fromUtf8, so the expected text is sent through
        // the same UTF-8 round trip before the two are compared.
        QCOMPARE(errorOf(text),
                 QString::fromUtf8(error.toUtf8()));  // a lone surrogate as the message carries it
    }
};

// Runs the class through QTest and returns its number of failed tests.
int runWin1251Tests(int argc, char** argv) {
    Win1251Test test;
    return QTest::qExec(&test, argc, argv);
}

}  // namespace tavrix

#include "win1251_test.moc"
