/*
 * Drives systemd through the systemctl program and reads unit files directly from disk.
 * runSystemctl wraps systemctl in a ProcessRequest that kills it at the time-out. systemctl()
 * turns a failed run into SystemError, while queryServiceState parses the output of "show" into a
 * state number and swallows every failure. Unit files are found by trying unitDirectories() in
 * order, and parseUnitFile takes the description, version and program from the [Unit] and
 * [Service] sections. The program and the directories come from environment variables read anew on
 * each call, so a change takes effect at once.
 */
#include "platform/service_manager.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <map>

#include "common/text.h"
#include "platform/descriptor_io.h"
#include "platform/process.h"
#include "platform/system_error.h"
#include "platform/unique_fd.h"

namespace tavrix {

namespace {

// A state query that fails or times out only reads as not found, so its wait is kept short; start
// and stop get the longer one.
constexpr std::chrono::milliseconds kStateQueryTimeout{2000};
constexpr std::chrono::milliseconds kControlTimeout{10000};
// A unit file is a few lines; anything longer than this is not one of ours.
constexpr size_t kMaxUnitFileSize = 1 << 20;

// An unset variable and one set to "" both give "", which the callers take as "use the default".
std::string environmentValue(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

ProcessResult runSystemctl(std::vector<std::string> arguments, std::chrono::milliseconds timeout) {
    ProcessRequest request;
    request.program = systemctlProgram();
    // A bare name such as "systemctl" is looked up in PATH; "./fake-systemctl" or
    // "/usr/bin/systemctl" is run as given.
    request.searchPath = request.program.find('/') == std::string::npos;
    request.arguments = std::move(arguments);
    request.timeout = timeout;
    // Killed rather than left running, so a hung systemctl does not outlive the call; the caller
    // then sees finished == false.
    request.killAtTimeout = true;
    return runProcess(request);
}

// Splits "Key=Value" lines.
std::map<std::string, std::string, std::less<>> parseProperties(std::string_view text) {
    // std::less<> lets queryServiceState look keys up by string_view without building a string.
    std::map<std::string, std::string, std::less<>> properties;
    while (!text.empty()) {
        const auto end = text.find('\n');
        const auto line = text.substr(0, end);
        const auto eq = line.find('=');
        if (eq != std::string_view::npos) {
            // Lines without "=" are skipped, and a key seen twice keeps its last value. Only the
            // value is trimmed: "ActiveState= active" gives "active".
            properties[std::string(line.substr(0, eq))] = std::string(trimSpace(line.substr(eq + 1)));
        }
        // The last line may lack its newline; without this break, remove_prefix(npos + 1) would be
        // remove_prefix(0) and the loop would never end.
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return properties;
}

// Example: "active" with StatusText "paused" gives 7, and "reloading" counts as running. Any other
// state, including "", gives kServiceStateNotFound.
int stateNumber(std::string_view activeState, std::string_view statusText) {
    if (activeState == "active" || activeState == "reloading") {
        return statusText == "paused" ? kServiceStatePaused : kServiceStateRunning;
    }
    if (activeState == "inactive" || activeState == "failed") return kServiceStateStopped;
    if (activeState == "activating") return kServiceStateStarting;
    if (activeState == "deactivating") return kServiceStateStopping;
    return kServiceStateNotFound;
}

void controlService(const char* verb, std::string_view serviceName) {
    // With --no-block systemctl only queues the job, so kControlTimeout bounds systemctl itself,
    // not the service's own start-up or shutdown.
    systemctl({verb, "--no-block", unitName(serviceName)}, kControlTimeout);
}

}  // namespace

void systemctl(std::vector<std::string> arguments, std::chrono::milliseconds timeout) {
    // Taken before the arguments are moved away. The vector must not be empty, because front() is
    // read unchecked.
    const std::string command = "systemctl " + arguments.front();
    const auto result = runSystemctl(std::move(arguments), timeout);
    if (result.succeeded()) return;
    // A time-out has no exit status, so it is reported as the errno value ETIMEDOUT with
    // strerror's text.
    if (!result.finished) raiseSystemError(ETIMEDOUT);
    if (result.termSignal != 0) {
        // Follows the shell's convention of 128 plus the signal, so a kill by signal 9 gives code
        // 137.
        throw SystemError(128 + result.termSignal,
                          command + " ended by signal " + std::to_string(result.termSignal));
    }
    // The error output is preferred, then standard output, then a generic text such as "systemctl
    // start failed".
    std::string message(trimSpace(result.errorOutput));
    if (message.empty()) message = trimSpace(result.output);
    if (message.empty()) message = command + " failed";
    throw SystemError(result.exitStatus, message);
}

std::string systemctlProgram() {
    std::string program = environmentValue("TAVRIX_SYSTEMCTL");
    return program.empty() ? "systemctl" : program;
}

std::vector<std::filesystem::path> unitDirectories() {
    const std::string configured = environmentValue("TAVRIX_UNIT_DIR");
    // A configured directory replaces the whole search path, so only its unit files are seen.
    if (!configured.empty()) return {configured};
    return {"/etc/systemd/system", "/run/systemd/system", "/usr/local/lib/systemd/system",
            "/lib/systemd/system", "/usr/lib/systemd/system"};
}

std::filesystem::path unitInstallDirectory() {
    // With no variable set this is /etc/systemd/system, the first directory searched.
    return unitDirectories().front();
}

std::string unitName(std::string_view serviceName) {
    constexpr std::string_view suffix = ".service";
    // The size test keeps a bare ".service" from counting as already suffixed, so it becomes
    // ".service.service".
    if (serviceName.size() > suffix.size() && serviceName.ends_with(suffix)) return std::string(serviceName);
    return std::string(serviceName) + std::string(suffix);
}

std::optional<std::filesystem::path> findUnitFile(std::string_view serviceName) {
    const std::string unit = unitName(serviceName);
    for (const auto& directory : unitDirectories()) {
        // The error_code form never throws: an unreadable directory counts as not holding the
        // file, and the search goes on.
        std::error_code ec;
        auto path = directory / unit;
        // The first match wins, so a unit in /etc/systemd/system hides a copy under /lib or
        // /usr/lib.
        if (std::filesystem::exists(path, ec)) return path;
    }
    return std::nullopt;
}

namespace {

// systemd expands %-specifiers in these values; "%%" stands for "%", which is
// how a program path holding "%" is written.
std::string unescapePercent(std::string_view value) {
    std::string text;
    for (size_t i = 0; i < value.size(); ++i) {
        text += value[i];
        // Only a doubled "%" collapses: "50%% done" gives "50% done", while "%n" and a trailing
        // "%" stay as they are.
        if (value[i] == '%' && i + 1 < value.size() && value[i + 1] == '%') ++i;
    }
    return text;
}

}  // namespace

UnitFile parseUnitFile(std::string_view text) {
    UnitFile unit;
    std::string_view section;
    while (!text.empty()) {
        const auto end = text.find('\n');
        const auto line = trimSpace(text.substr(0, end));
        // Advanced before any continue below, so every path through the loop consumes its line.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);

        // Lines starting with "#" or ";" are comments. Keys before the first section header have
        // an empty section and match nothing.
        if (line.empty() || line.front() == '#' || line.front() == ';') continue;
        if (line.front() == '[' && line.back() == ']') {
            // "[Service]" gives "Service"; the brackets are dropped and nothing is trimmed inside
            // them.
            section = line.substr(1, line.size() - 2);
            continue;
        }
        const auto eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        const auto key = trimSpace(line.substr(0, eq));
        const auto value = trimSpace(line.substr(eq + 1));
        if (section == "Unit" && key == "Description") unit.description = unescapePercent(value);
        // Unlike the description and the program, the version is kept exactly as written, with no
        // "%%" unescaping.
        if (section == "Unit" && key == "X-Version") unit.version = value;
        // An empty ExecStart= clears the list; the program is the last one set.
        if (section == "Service" && key == "ExecStart" && !value.empty())
            unit.execStart = unescapePercent(value);
    }
    return unit;
}

std::optional<UnitFile> openUnitFileReadWrite(std::string_view serviceName) {
    const auto path = findUnitFile(serviceName);
    if (!path) return std::nullopt;
    // Opening for writing is the permission test. O_NONBLOCK keeps a FIFO at that path from
    // blocking the open, and O_NOCTTY keeps a terminal from becoming the controlling one.
    const UniqueFd fd(::open(path->c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    // Refused access gives nullopt, the same answer as a missing file.
    if (!fd.open()) return std::nullopt;
    std::string text;
    struct stat st {};
    // Only a regular file is read. A directory or device gives empty text, which parses to an
    // empty UnitFile that still counts as found. On a failed read, what was read before it is
    // parsed.
    if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) readToEnd(fd.get(), text, kMaxUnitFileSize);
    return parseUnitFile(text);
}

int queryServiceState(std::string_view serviceName) {
    try {
        const auto result =
            runSystemctl({"show", "-p", "LoadState,ActiveState,SubState,StatusText", unitName(serviceName)},
                         kStateQueryTimeout);
        // Any nonzero exit, time-out or signal reads as not found.
        if (!result.succeeded()) return kServiceStateNotFound;
        const auto properties = parseProperties(result.output);
        const auto find = [&](std::string_view key) -> std::string_view {
            const auto it = properties.find(key);
            return it == properties.end() ? std::string_view() : std::string_view(it->second);
        };
        // Checked first because systemd reports an unknown unit through LoadState while giving it
        // an ActiveState too, which alone would read as stopped.
        if (find("LoadState") == "not-found") return kServiceStateNotFound;
        return stateNumber(find("ActiveState"), find("StatusText"));
    } catch (const std::exception&) {
        return kServiceStateNotFound;
    }
}

void startService(std::string_view serviceName) {
    controlService("start", serviceName);
}

void stopService(std::string_view serviceName) {
    controlService("stop", serviceName);
}

}  // namespace tavrix
