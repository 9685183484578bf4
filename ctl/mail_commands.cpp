// tavrixctl mail: the e-mail settings of section [Mail] that tasks naming no
// server, account or sender of their own are reported through.
#include <chrono>
#include <optional>
#include <string>

#include "common/errors.h"
#include "common/text.h"
#include "config/cipher_key.h"
#include "config/file_lock.h"
#include "config/ini_file.h"
#include "config/mail_defaults.h"
#include "config/registration.h"
#include "ctl/command.h"
#include "ctl/output.h"
#include "ctl/password_input.h"

namespace tavrix::ctl {

namespace {

// Every [Mail] value is read through here, so a key that is absent, empty or only blanks reads as
// "" in every case; callers test for emptiness, not for presence.
std::string mailValue(const IniFile& ini, std::string_view key) {
    return trimmed(ini.readString(kMailDefaultsSection, key, ""));
}

// The text form of the PASSWORD column; the JSON form keeps the boolean itself.
std::string passwordText(const JsonValue& row) {
    return row["password_set"].asBool() ? "set" : "-";
}

// Builds a one-row listing from [Mail]. Empty strings become JSON null, so the text table shows
// "-" for them, and the port becomes a number only when it is written entirely in digits.
int showMail(Context& context, const Arguments&) {
    const IniFile ini(context.iniFile);
    Listing listing({{"server", "SERVER", "-"},
                     {"port", "PORT", "-"},
                     {"tls", "TLS REQUIRED"},
                     {"sender", "SENDER", "-"},
                     {"login", "LOGIN", "-"},
                     {"password_set", "PASSWORD", "-", passwordText}});
    JsonValue& row = listing.addRow();
    const auto textOrNull = [](const std::string& text) { return text.empty() ? JsonValue() : JsonValue(text); };
    row.set("server", textOrNull(mailValue(ini, kMailServerKey)));
    const std::string port = mailValue(ini, kMailPortKey);
    // The limit of five digits keeps std::stoi from overflowing. "587" becomes the number 587,
    // while "smtp" or "123456" stay as text, exactly as written.
    const bool digits = !port.empty() && port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos;
    row.set("port", digits ? JsonValue(std::stoi(port)) : textOrNull(port));
    const std::string tls = toLowerAscii(mailValue(ini, kMailTlsKey));
    // Compared after lowering, so "Yes" and "TRUE" count as true; any other value, including "on"
    // or an absent key, reads as false.
    row.set("tls", tls == "1" || tls == "yes" || tls == "true");
    row.set("sender", textOrNull(mailValue(ini, kMailSenderKey)));
    row.set("login", textOrNull(mailValue(ini, kMailLoginKey)));
    // Whether one is stored, never what it is.
    row.set("password_set", !mailValue(ini, kMailPasswordKey).empty());
    listing.print(context.out, context.json);
    return kExitSuccess;
}

// A text option: given, it replaces the key; given empty, it removes the value.
void setText(IniFile& ini, const Arguments& arguments, const std::string& option, std::string_view key) {
    // An option that is not given leaves the key untouched. An option given as blanks trims to ""
    // and writes an empty value.
    if (const std::optional<std::string> value = arguments.value(option))
        ini.writeString(kMailDefaultsSection, key, trimmed(*value));
}

int setMail(Context& context, const Arguments& arguments) {
    // Both flags write the same key, so accepting both would let the later write decide without
    // notice.
    if (arguments.has("tls") && arguments.has("no-tls")) throw UsageError("give --tls or --no-tls, not both");
    // Accepted from 0 to 65535; 0 writes an empty value below rather than the digit.
    const std::optional<int> port = arguments.intValue("port", 0, 65535);
    const std::optional<SecretSource> passwordSource = secretSourceOf(arguments, "password");
    if (passwordSource && arguments.has("no-password"))
        throw UsageError("give a password source or --no-password, not both");
    // Read before the lock: a prompt may take a while.
    std::optional<std::string> password;
    if (passwordSource) password = readSecret(*passwordSource, "password", context.in);
    // At most one of the two assignments can happen, because of the check above. --no-password
    // gives an empty password, which is written as an empty value and not encoded.
    if (arguments.has("no-password")) password = "";

    // Read, changed and written under the writers' lock, as every save of the file is.
    const FileLock lock(lockFileNameOf(context.iniFile), std::chrono::seconds(10));
    // Opened only after the lock is held, so the file read here includes the changes any writer
    // saved before the lock was taken.
    IniFile ini(context.iniFile);
    setText(ini, arguments, "server", kMailServerKey);
    if (port) ini.writeString(kMailDefaultsSection, kMailPortKey, *port == 0 ? "" : std::to_string(*port));
    if (arguments.has("tls")) ini.writeString(kMailDefaultsSection, kMailTlsKey, "1");
    if (arguments.has("no-tls")) ini.writeString(kMailDefaultsSection, kMailTlsKey, "0");
    setText(ini, arguments, "sender", kMailSenderKey);
    setText(ini, arguments, "login", kMailLoginKey);
    // A password read from a source is encoded with the cipher key; an empty one is stored as an
    // empty value.
    if (password)
        ini.writeString(kMailDefaultsSection, kMailPasswordKey,
                        password->empty() ? std::string() : encodeStoredPassword(*password, cipherKey()));
    // The options above change the file in memory; they are written out here, all in one call.
    ini.updateFile();
    context.out << "Saved section [Mail] of " << context.iniFile.string()
                << ". The service reads it when it starts: restart it to use the change.\n";
    return kExitSuccess;
}

}  // namespace

std::vector<Command> mailCommands() {
    // The password-stdin, password-env and password-prompt options match what secretSourceOf looks
    // for with the prefix "password".
    return {
        {"mail show", "", "the e-mail settings for tasks that name none of their own (never the password)", {}, true,
         showMail},
        {"mail set",
         "",
         "change the e-mail settings for tasks that name none of their own; what is not given stays",
         {{"server", "HOST", "the SMTP server (empty: none)"},
          {"port", "N", "its port (0: 25; 465 is TLS from the start)"},
          {"tls", "", "the connection must switch to TLS"},
          {"no-tls", "", "TLS when the server offers it"},
          {"sender", "ADDRESS", "the sender's address (empty: none)"},
          {"login", "USER", "the account on the server (empty: none)"},
          {"password-stdin", "", "read the password from the first line of standard input"},
          {"password-env", "NAME", "read the password from the environment variable NAME"},
          {"password-prompt", "", "ask for the password on the terminal"},
          {"no-password", "", "remove the stored password"}},
         false,
         setMail},
    };
}

}  // namespace tavrix::ctl
