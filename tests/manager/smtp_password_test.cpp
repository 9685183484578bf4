#include <gtest/gtest.h>

#include <string>

#include "config/smtp_password.h"
#include "config/password_cipher.h"

namespace tavrix {

namespace {

constexpr std::string_view key = "U!ie4a_'Bz'aF#eID`lZI.:U(kL(SRG!4`(B@)Tc*2$7nwRuW2Ch]h'w3uu=.oJ";

TEST(SmtpPassword, EncodedValuesCarryTheMarkerAndReadBack) {
    for (const std::string& clear : {std::string("secret"), std::string("p@ss word!"), std::string("\xcf\xe0\xf0\xee\xeb\xfc"),  // WIN1251
                                    std::string(kSmtpPasswordMaxLength, 'x')}) {
        const std::string stored = encodeSmtpPassword(clear, key);
        EXPECT_TRUE(isEncodedSmtpPassword(stored)) << stored;
        EXPECT_EQ(stored.find(clear), std::string::npos) << "the clear text shows through";
        EXPECT_LE(stored.size(), static_cast<size_t>(kSmtpPasswordColumnLength));
        EXPECT_EQ(decodeSmtpPassword(stored, key), clear);
    }
}

TEST(SmtpPassword, OldClearValuesAndEmptyPasswordsReadAsThemselves) {
    EXPECT_EQ(encodeSmtpPassword("", key), "");
    EXPECT_EQ(decodeSmtpPassword("", key), "");
    EXPECT_EQ(decodeSmtpPassword("plain-old-password", key), "plain-old-password");
    EXPECT_FALSE(isEncodedSmtpPassword("plain-old-password"));
}

TEST(SmtpPassword, AnotherKeyDoesNotReadItBack) {
    const std::string stored = encodeSmtpPassword("secret", key);
    EXPECT_NE(decodeSmtpPassword(stored, "another key"), "secret");
}

TEST(SmtpPassword, AMarkedValueThatCannotBeReadIsAnError) {
    EXPECT_THROW(decodeSmtpPassword(std::string(kSmtpPasswordMarker) + "ABC", key), password_cipher::CipherError);
    EXPECT_THROW(decodeSmtpPassword(std::string(kSmtpPasswordMarker) + "ZZ", key), password_cipher::CipherError);
}

}  // namespace

}  // namespace tavrix
