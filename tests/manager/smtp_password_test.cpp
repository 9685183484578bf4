/*
 * Tests, on gtest, of how SMTP passwords are stored. `encodeSmtpPassword` turns clear text into a
 * marked value tied to a server, port and account (`SmtpBinding`) and to a key.
 * `decodeSmtpPassword` reads such a value back only under that same binding and key; it passes
 * unmarked values through unchanged and throws `SmtpPasswordError` for marked values it cannot
 * use. `rebindSmtpPassword` moves a value to a new binding only when the value decodes under the
 * old one.
 */
#include "config/smtp_password.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "config/password_cipher.h"

namespace tavrix {

namespace {

// The key every test encodes and decodes with; the tests depend only on the same key being used on
// both sides.
constexpr std::string_view key = "U!ie4a_'Bz'aF#eID`lZI.:U(kL(SRG!4`(B@)Tc*2$7nwRuW2Ch]h'w3uu=.oJ";

// The binding most stored values here are tied to; the other cases vary one of its parts at a
// time.
const SmtpBinding mail("smtp.example.org", 587, "reports");

TEST(SmtpPassword, EncodedValuesCarryTheMarkerAndReadBack) {
    // The clear texts cover a plain word, blanks and symbols, non-ASCII bytes, and a password of
    // the maximum allowed length. The encoded form of that longest one must still fit the column.
    for (const std::string& clear : {std::string("secret"), std::string("p@ss word!"), std::string("\xcf\xe0\xf0\xee\xeb\xfc"),  // WIN1251
                                    std::string(kSmtpPasswordMaxLength, 'x')}) {
        const std::string stored = encodeSmtpPassword(clear, mail, key);
        EXPECT_TRUE(stored.starts_with(kSmtpPasswordMarker)) << stored;
        // The encoded value must not contain the clear text anywhere, so reading the column does
        // not reveal the password.
        EXPECT_EQ(stored.find(clear), std::string::npos) << "the clear text shows through";
        // The encoded value must fit `kSmtpPasswordColumnLength`, even for the longest allowed
        // password.
        EXPECT_LE(stored.size(), static_cast<size_t>(kSmtpPasswordColumnLength));
        EXPECT_EQ(decodeSmtpPassword(stored, mail, key), clear);
    }
}

TEST(SmtpPassword, OldClearValuesAndEmptyPasswordsReadAsThemselves) {
    // An empty password is stored as empty, with no marker, so a blank field stays blank.
    EXPECT_EQ(encodeSmtpPassword("", mail, key), "");
    EXPECT_EQ(decodeSmtpPassword("", mail, key), "");
    // A value without the marker is returned as it is, so clear passwords stored earlier still
    // read.
    EXPECT_EQ(decodeSmtpPassword("plain-old-password", mail, key), "plain-old-password");
    EXPECT_FALSE(isEncodedSmtpPassword("plain-old-password"));
}

// A password copied into another task is good only for the server, port and
// account it was entered for, and only under the key it was stored with.
TEST(SmtpPassword, AStoredPasswordIsGoodOnlyForItsServerPortAccountAndKey) {
    // Encoded once; each case below then reads this same value under its own binding and key.
    const std::string stored = encodeSmtpPassword("secret", mail, key);
    // In the first case the server and account differ only in case and surrounding blanks, and the
    // value still reads, so the binding compares them normalised. The "fields shifted" case keeps
    // the joined text "smtp.example.org587" but splits it differently, so the fields must stay
    // distinct inside the binding.
    struct Case {
        const char* what;
        SmtpBinding binding;
        std::string_view key;
        bool readable;
    } cases[] = {
        {"the same, written differently", SmtpBinding(" SMTP.Example.ORG ", 587, " reports "), key, true},
        {"another server", SmtpBinding("mail.attacker.example", 587, "reports"), key, false},
        {"a server that only begins the same",
         SmtpBinding("smtp.example.org.attacker.example", 587, "reports"), key, false},
        {"another port", SmtpBinding("smtp.example.org", 25, "reports"), key, false},
        {"another account", SmtpBinding("smtp.example.org", 587, "report"), key, false},
        {"fields shifted into each other", SmtpBinding("smtp.example.org5", 87, "reports"), key, false},
        {"another key", mail, "another key", false},
    };
    for (const Case& c : cases) {
        // Labels any failure in the loop with the case's description.
        SCOPED_TRACE(c.what);
        if (c.readable) {
            EXPECT_EQ(decodeSmtpPassword(stored, c.binding, c.key), "secret");
        } else {
            EXPECT_THROW(decodeSmtpPassword(stored, c.binding, c.key), SmtpPasswordError);
        }
    }
    // A binding with port 0 therefore reads values stored for port 25, and the reverse.
    EXPECT_EQ(SmtpBinding("s", 0, "a"), SmtpBinding("s", 25, "a"));  // 0 is the default port
    // A changed tag or cipher text is refused, not read as another password.
    for (size_t at : {kSmtpPasswordMarker.size(), stored.size() - 1}) {
        // The two positions are the first character after the marker and the last character of the
        // value.
        std::string changed = stored;
        // '0' becomes '1' and any other character becomes '0', so the character always changes.
        changed[at] = changed[at] == '0' ? '1' : '0';
        // A changed value must throw rather than decode to some other text.
        EXPECT_THROW(decodeSmtpPassword(changed, mail, key), SmtpPasswordError);
    }
}

// The form before passwords were tied to a server is refused, to be typed anew.
TEST(SmtpPassword, MarkedValuesThatCannotBeUsedAreErrors) {
    // Three marked values that cannot be decoded, plus one in the older unbound form:
    // `kUnboundSmtpPasswordMarker` followed by `password_cipher` output.
    const std::string cases[] = {
        std::string(kSmtpPasswordMarker) + "ABC", std::string(kSmtpPasswordMarker) + "ZZ",
        std::string(kSmtpPasswordMarker) + "00112233",
        std::string(kUnboundSmtpPasswordMarker) + password_cipher::encrypt("secret", key, true)};
    for (const std::string& stored : cases) {
        // Each still counts as encoded, so none of them is ever shown as if it were a clear
        // password.
        EXPECT_TRUE(isEncodedSmtpPassword(stored));
        EXPECT_THROW(decodeSmtpPassword(stored, mail, key), SmtpPasswordError) << stored;
    }
    try {
        // `cases[3]` is the unbound form; its error must ask the user to enter the password again.
        decodeSmtpPassword(cases[3], mail, key);
    } catch (const SmtpPasswordError& e) {
        EXPECT_THAT(e.what(), ::testing::HasSubstr("enter it again"));
    }
}

TEST(SmtpPassword, APasswordFollowsItsTaskToAnotherServerOnlyWhenItWasGoodForTheOldOne) {
    // The new binding keeps the account but changes both server and port.
    const SmtpBinding moved("smtp2.example.org", 465, "reports");
    const std::string stored = encodeSmtpPassword("secret", mail, key);
    // Rebinding re-encodes the password so that it reads under the new binding.
    EXPECT_EQ(decodeSmtpPassword(rebindSmtpPassword(stored, mail, moved, key), moved, key), "secret");
    // Rebinding to the same binding returns the stored value unchanged.
    EXPECT_EQ(rebindSmtpPassword(stored, mail, mail, key), stored);
    // Copied from another task: not good for the row's old server, so not made good for the new one.
    const SmtpBinding other("other.example.org", 25, "x");
    // Rebinding from a binding the value was not made for must not produce a readable value.
    // Either the rebind or the decode may throw, since `EXPECT_THROW` covers the whole expression.
    EXPECT_THROW(decodeSmtpPassword(rebindSmtpPassword(stored, other, moved, key), moved, key),
                 SmtpPasswordError);
    // A clear value passes through rebinding unchanged.
    EXPECT_EQ(rebindSmtpPassword("plain", mail, moved, key), "plain");
}

}  // namespace

}  // namespace tavrix
