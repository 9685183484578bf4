#include <gtest/gtest.h>

#include <string>

#include "config/smtp_password.h"
#include "config/unit_s_coder.h"

namespace {

constexpr std::string_view Key = "U!ie4a_'Bz'aF#eID`lZI.:U(kL(SRG!4`(B@)Tc*2$7nwRuW2Ch]h'w3uu=.oJ";

TEST(SmtpPassword, EncodedValuesCarryTheMarkerAndReadBack) {
    for (const std::string& clear : {std::string("secret"), std::string("p@ss word!"), std::string("\xcf\xe0\xf0\xee\xeb\xfc"),  // WIN1251
                                    std::string(SmtpPasswordMaxLength, 'x')}) {
        const std::string stored = EncodeSmtpPassword(clear, Key);
        EXPECT_TRUE(IsEncodedSmtpPassword(stored)) << stored;
        EXPECT_EQ(stored.find(clear), std::string::npos) << "the clear text shows through";
        EXPECT_LE(stored.size(), static_cast<size_t>(SmtpPasswordColumnLength));
        EXPECT_EQ(DecodeSmtpPassword(stored, Key), clear);
    }
}

TEST(SmtpPassword, OldClearValuesAndEmptyPasswordsReadAsThemselves) {
    EXPECT_EQ(EncodeSmtpPassword("", Key), "");
    EXPECT_EQ(DecodeSmtpPassword("", Key), "");
    EXPECT_EQ(DecodeSmtpPassword("plain-old-password", Key), "plain-old-password");
    EXPECT_FALSE(IsEncodedSmtpPassword("plain-old-password"));
}

TEST(SmtpPassword, AnotherKeyDoesNotReadItBack) {
    const std::string stored = EncodeSmtpPassword("secret", Key);
    EXPECT_NE(DecodeSmtpPassword(stored, "another key"), "secret");
}

TEST(SmtpPassword, AMarkedValueThatCannotBeReadIsAnError) {
    EXPECT_THROW(DecodeSmtpPassword(std::string(SmtpPasswordMarker) + "ABC", Key), UnitSCoder::ESCoderError);
    EXPECT_THROW(DecodeSmtpPassword(std::string(SmtpPasswordMarker) + "ZZ", Key), UnitSCoder::ESCoderError);
}

}  // namespace
