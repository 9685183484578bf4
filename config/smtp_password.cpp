#include "config/smtp_password.h"

#include "config/key1.h"
#include "config/unit_s_coder.h"

bool IsEncodedSmtpPassword(std::string_view stored) {
    return stored.substr(0, SmtpPasswordMarker.size()) == SmtpPasswordMarker;
}

std::string EncodeSmtpPassword(std::string_view clear, std::string_view key) {
    if (clear.empty()) return {};
    return std::string(SmtpPasswordMarker) + UnitSCoder::SCoderEncrypt(clear, key, true);
}

std::string EncodeSmtpPassword(std::string_view clear) {
    return EncodeSmtpPassword(clear, Key1());
}

std::string DecodeSmtpPassword(std::string_view stored, std::string_view key) {
    if (!IsEncodedSmtpPassword(stored)) return std::string(stored);
    try {
        return UnitSCoder::SCoderDecrypt(stored.substr(SmtpPasswordMarker.size()), key, true);
    } catch (const UnitSCoder::ESCoderError& e) {
        throw UnitSCoder::ESCoderError(std::string("The stored SMTP password cannot be decoded: ") + e.what());
    }
}

std::string DecodeSmtpPassword(std::string_view stored) {
    return DecodeSmtpPassword(stored, Key1());
}
