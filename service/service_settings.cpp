/*
 * Turns Tavrix.ini into a ServiceSettings value and keeps one process-wide snapshot of it.
 * Unusable [Files] keys and the plain-SMTP switch throw ConfigError through refuse. An unusable
 * MaxParallelRuns, mail Port or TLS is logged and replaced by a default instead. The process-wide
 * snapshot is built from the defaults the first time current() runs with nothing set. Replacing it
 * never changes a snapshot a reader already holds.
 */
#include "service/service_settings.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>
#include <mutex>

#include "common/errors.h"
#include "config/config_types.h"
#include "config/file_layout.h"
#include "config/ini_file.h"
#include "config/registration.h"
#include "schema/script_file.h"
#include "service/service_log.h"

namespace tavrix {

namespace fs = std::filesystem;

namespace {

std::mutex settingsMutex;
// Readers get a pointer to const, so a snapshot they hold stays intact after exchange puts another
// in place.
std::shared_ptr<const ServiceSettings> currentSettings;  // guarded by settingsMutex; null = defaults

[[noreturn]] void refuse(std::string_view key, const std::string& value, const std::string& why,
                         std::string_view section = kFilesSection) {
    // The message reads like "Tavrix.ini, section [Files]: KeepBackups=abc is not a count: ...",
    // so the user can find the line.
    throw ConfigError("Tavrix.ini, section [" + std::string(section) + "]: " + std::string(key) + "=" +
                      value + " " + why);
}

// A whole number from 1 to 1000000; fallback when the key is missing or empty.
int readCount(const IniFile& ini, std::string_view key, int fallback) {
    const std::string text = trimmed(ini.readString(kFilesSection, key, ""));
    if (text.empty()) return fallback;
    constexpr int kLargest = 1000000;
    // At most seven digits keeps stoi below 10000000, so it cannot throw; signs and inner spaces
    // fail the digit test. "1000001" passes here but fails the range check below.
    const bool digits = text.size() <= 7 && std::all_of(text.begin(), text.end(), [](char c) {
                            return std::isdigit(static_cast<unsigned char>(c)) != 0;
                        });
    if (!digits || std::stoi(text) < 1 || std::stoi(text) > kLargest)
        refuse(key, text, "is not a count: write a whole number from 1 to " + std::to_string(kLargest));
    return std::stoi(text);
}

bool readSwitch(const IniFile& ini, std::string_view section, std::string_view key) {
    const std::string text = toLowerAscii(trimmed(ini.readString(section, key, "")));
    // Matching is done after lowercasing, so "YES" and "True" are accepted too.
    if (text.empty() || text == "0" || text == "no" || text == "false") return false;
    if (text == "1" || text == "yes" || text == "true") return true;
    refuse(key, text, "is neither 1 nor 0", section);
}

size_t readSize(const IniFile& ini) {
    const std::string text = trimmed(ini.readString(kFilesSection, kMaxScriptSizeKey, ""));
    if (text.empty()) return kDefaultScriptSizeLimit;
    size_t digits = 0;
    while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) ++digits;
    const std::string suffix = toUpperAscii(text.substr(digits));
    // The suffix becomes a bit shift. Only a single letter is accepted, so "64MB" yields shift -1
    // and is refused, while "64m" is accepted after uppercasing.
    const int shift = suffix.empty() ? 0 : suffix == "K" ? 10 : suffix == "M" ? 20 : suffix == "G" ? 30 : -1;
    const char* const expected = "is not a size: write a whole number of bytes, or of KB, MB or GB as 512K, 64M, 1G";
    // Twelve digits at most keeps stoull far from overflow.
    if (digits == 0 || digits > 12 || shift < 0) refuse(kMaxScriptSizeKey, text, expected);
    const unsigned long long number = std::stoull(text.substr(0, digits));
    if (number == 0) refuse(kMaxScriptSizeKey, text, "must be more than 0");
    // The check guards the shift: "64M" gives 64 << 20 = 67108864. A number above SIZE_MAX >> 20
    // would lose high bits when shifted.
    if (number > (std::numeric_limits<size_t>::max() >> shift)) refuse(kMaxScriptSizeKey, text, "is too large");
    return static_cast<size_t>(number) << shift;
}

// Unlike the keys of [Files], a bound that cannot be read keeps no task from
// running: the service starts with the default and says so once, on reading.
int readMaxParallelRuns(const IniFile& ini) {
    const std::string text = trimmed(ini.readString(kServerSection, kMaxParallelRunsKey, ""));
    if (text.empty()) return kDefaultMaxParallelRuns;
    int runs = 0;
    const char* const end = text.data() + text.size();
    // from_chars takes no leading '+' or space, and stop == end rejects trailing text like "8x".
    // An overflow yields result_out_of_range and is logged like any other bad value.
    const auto [stop, error] = std::from_chars(text.data(), end, runs);
    if (error == std::errc() && stop == end && runs >= 1) return runs;
    writeLog(std::string(kMaxParallelRunsKey) + "=" + text + " in section [" + std::string(kServerSection) +
                 "] is not a whole number of 1 or more; " + std::to_string(kDefaultMaxParallelRuns) +
                 " is used",
             LogSeverity::Error);
    return kDefaultMaxParallelRuns;
}

// Like MaxParallelRuns, the mail defaults keep no task from running: a value
// that cannot be read is logged once and the safe reading taken.
int readPort(const IniFile& ini) {
    const std::string text = trimmed(ini.readString(kMailSection, kMailPortKey, ""));
    // Port 0 is what stands for the default 25.
    if (text.empty()) return 0;
    int port = 0;
    const char* const end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, port);
    if (error == std::errc() && stop == end && port >= 0 && port <= 65535) return port;
    writeLog(std::string(kMailPortKey) + "=" + text + " in section [" + std::string(kMailSection) +
                 "] is not a port from 0 to 65535; 25 is used",
             LogSeverity::Error);
    return 0;
}

bool readRequireTls(const IniFile& ini) {
    try {
        return readSwitch(ini, kMailSection, kMailTlsKey);
    } catch (const ConfigError& e) {
        writeLog(std::string(e.what()) + "; TLS is required", LogSeverity::Error);
        // An unreadable TLS switch falls back to the stricter reading.
        return true;
    }
}

MailDefaults readMailDefaults(const IniFile& ini) {
    MailDefaults mail;
    mail.server = trimmed(ini.readString(kMailSection, kMailServerKey, ""));
    mail.port = readPort(ini);
    mail.requireTls = readRequireTls(ini);
    mail.sender = trimmed(ini.readString(kMailSection, kMailSenderKey, ""));
    mail.login = trimmed(ini.readString(kMailSection, kMailLoginKey, ""));
    mail.storedPassword = trimmed(ini.readString(kMailSection, kMailPasswordKey, ""));
    return mail;
}

std::vector<fs::path> readRoots(const IniFile& ini, const fs::path& programDir) {
    std::vector<fs::path> roots;
    // The loop ends at the first empty key, so a Root_2 after a missing Root_1 is never read.
    for (int n = 0;; ++n) {
        const std::string key = registrationKey(kFileRootKeyPrefix, n);
        const std::string value = trimmed(ini.readString(kFilesSection, key, ""));
        if (value.empty()) break;
        if (value.find('\0') != std::string::npos) refuse(key, value, "holds a NUL byte");
        const fs::path root(value);
        // A relative root is joined to programDir and normalized. With programDir /opt/tavrix/bin,
        // "../data" becomes /opt/tavrix/data.
        roots.push_back((root.is_absolute() ? root : programDir / root).lexically_normal());
    }
    if (roots.empty()) roots.push_back(programDir / kDefaultFileRootName);
    return roots;
}

}  // namespace

ServiceSettings ServiceSettings::read(const IniFile& ini, const fs::path& programDir) {
    // Making programDir absolute keeps every root absolute, even the default one.
    const fs::path dir = fs::absolute(programDir);
    // Roots and size are read first because the struct is built from them. If either throws, no
    // other key is read.
    ServiceSettings settings{FileRoots(readRoots(ini, dir)), readSize(ini)};
    settings.maxFetchFiles = readCount(ini, kMaxFetchFilesKey, kDefaultMaxFetchFiles);
    settings.keepBackups = readCount(ini, kKeepBackupsKey, kDefaultKeepBackups);
    settings.allowPlainSmtp = readSwitch(ini, kMailSection, kAllowPlainSmtpKey);
    settings.maxParallelRuns = readMaxParallelRuns(ini);
    settings.mail = readMailDefaults(ini);
    settings.webhookUrl = trimmed(ini.readString(kNotifySection, kWebhookUrlKey, ""));
    settings.metricsListen = trimmed(ini.readString(kMetricsSection, kMetricsListenKey, ""));
    return settings;
}

ServiceSettings ServiceSettings::defaults(const fs::path& programDir) {
    return read(IniFile(), programDir);
}

std::shared_ptr<const ServiceSettings> ServiceSettings::current() {
    {
        std::lock_guard lock(settingsMutex);
        if (currentSettings) return currentSettings;
    }
    // The defaults are built outside the lock. If two threads race here, both return the one
    // stored first.
    auto settings = std::make_shared<const ServiceSettings>(defaults(currentFileLayout().stateDir));
    std::lock_guard lock(settingsMutex);
    if (!currentSettings) currentSettings = settings;
    return currentSettings;
}

void ServiceSettings::setCurrent(ServiceSettings settings) {
    // The replaced snapshot is dropped here; exchange is the call that hands it back.
    exchange(std::make_shared<const ServiceSettings>(std::move(settings)));
}

std::shared_ptr<const ServiceSettings> ServiceSettings::exchange(std::shared_ptr<const ServiceSettings> settings) {
    std::lock_guard lock(settingsMutex);
    // Swapping hands the old pointer to the caller, so ScopedServiceSettings can restore it.
    // Passing null makes the next current() build the defaults again.
    currentSettings.swap(settings);
    return settings;
}

}  // namespace tavrix
