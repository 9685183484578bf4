#include "platform/service_manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>

#include "common/text.h"
#include "platform/process.h"
#include "platform/system_error.h"
#include "platform/unique_fd.h"

namespace {

constexpr std::chrono::milliseconds StateQueryTimeout{2000};
constexpr std::chrono::milliseconds ControlTimeout{10000};
// A unit file is a few lines; anything longer than this is not one of ours.
constexpr size_t MaxUnitFileSize = 1 << 20;

std::string Environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

std::string ReadAll(int fd, size_t limit) {
    std::string text;
    char buffer[4096];
    while (text.size() < limit) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    return text;
}

TProcessResult RunSystemctl(std::vector<std::string> arguments, std::chrono::milliseconds timeout) {
    TProcessRequest request;
    request.Program = SystemctlProgram();
    request.SearchPath = request.Program.find('/') == std::string::npos;
    request.Arguments = std::move(arguments);
    request.Timeout = timeout;
    request.KillAtTimeout = true;
    return RunProcess(request);
}

// Splits "Key=Value" lines.
std::map<std::string, std::string, std::less<>> ParseProperties(std::string_view text) {
    std::map<std::string, std::string, std::less<>> properties;
    while (!text.empty()) {
        const auto end = text.find('\n');
        const auto line = text.substr(0, end);
        const auto eq = line.find('=');
        if (eq != std::string_view::npos) {
            properties[std::string(line.substr(0, eq))] = std::string(TrimSpace(line.substr(eq + 1)));
        }
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return properties;
}

int StateNumber(std::string_view activeState, std::string_view statusText) {
    if (activeState == "active" || activeState == "reloading") {
        return statusText == "paused" ? ServiceStatePaused : ServiceStateRunning;
    }
    if (activeState == "inactive" || activeState == "failed") return ServiceStateStopped;
    if (activeState == "activating") return ServiceStateStarting;
    if (activeState == "deactivating") return ServiceStateStopping;
    return ServiceStateNotFound;
}

void ControlService(const char* verb, std::string_view serviceName) {
    Systemctl({verb, "--no-block", UnitName(serviceName)}, ControlTimeout);
}

}  // namespace

void Systemctl(std::vector<std::string> arguments, std::chrono::milliseconds timeout) {
    const std::string command = "systemctl " + arguments.front();
    const auto result = RunSystemctl(std::move(arguments), timeout);
    if (result.Succeeded()) return;
    if (!result.Finished) RaiseSystemError(ETIMEDOUT);
    if (result.TermSignal != 0) {
        throw ESystemError(128 + result.TermSignal,
                           command + " ended by signal " + std::to_string(result.TermSignal));
    }
    std::string message(TrimSpace(result.ErrorOutput));
    if (message.empty()) message = TrimSpace(result.Output);
    if (message.empty()) message = command + " failed";
    throw ESystemError(result.ExitStatus, message);
}

std::string SystemctlProgram() {
    std::string program = Environment("TAVRIX_SYSTEMCTL");
    return program.empty() ? "systemctl" : program;
}

std::vector<std::filesystem::path> UnitDirectories() {
    const std::string configured = Environment("TAVRIX_UNIT_DIR");
    if (!configured.empty()) return {configured};
    return {"/etc/systemd/system", "/run/systemd/system", "/usr/local/lib/systemd/system",
            "/lib/systemd/system", "/usr/lib/systemd/system"};
}

std::filesystem::path UnitInstallDirectory() {
    return UnitDirectories().front();
}

std::string UnitName(std::string_view serviceName) {
    constexpr std::string_view suffix = ".service";
    if (serviceName.size() > suffix.size() && serviceName.ends_with(suffix)) return std::string(serviceName);
    return std::string(serviceName) + std::string(suffix);
}

std::optional<std::filesystem::path> FindUnitFile(std::string_view serviceName) {
    const std::string unit = UnitName(serviceName);
    for (const auto& directory : UnitDirectories()) {
        std::error_code ec;
        auto path = directory / unit;
        if (std::filesystem::exists(path, ec)) return path;
    }
    return std::nullopt;
}

namespace {

// systemd expands %-specifiers in these values; "%%" stands for "%", which is
// how a program path holding "%" is written.
std::string UnescapePercent(std::string_view value) {
    std::string text;
    for (size_t i = 0; i < value.size(); ++i) {
        text += value[i];
        if (value[i] == '%' && i + 1 < value.size() && value[i + 1] == '%') ++i;
    }
    return text;
}

}  // namespace

TUnitFile ParseUnitFile(std::string_view text) {
    TUnitFile unit;
    std::string_view section;
    while (!text.empty()) {
        const auto end = text.find('\n');
        const auto line = TrimSpace(text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);

        if (line.empty() || line.front() == '#' || line.front() == ';') continue;
        if (line.front() == '[' && line.back() == ']') {
            section = line.substr(1, line.size() - 2);
            continue;
        }
        const auto eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        const auto key = TrimSpace(line.substr(0, eq));
        const auto value = TrimSpace(line.substr(eq + 1));
        if (section == "Unit" && key == "Description") unit.Description = UnescapePercent(value);
        if (section == "Unit" && key == "X-Version") unit.Version = value;
        // An empty ExecStart= clears the list; the program is the last one set.
        if (section == "Service" && key == "ExecStart" && !value.empty()) unit.ExecStart = UnescapePercent(value);
    }
    return unit;
}

std::optional<TUnitFile> OpenUnitFileReadWrite(std::string_view serviceName) {
    const auto path = FindUnitFile(serviceName);
    if (!path) return std::nullopt;
    const UniqueFd fd(::open(path->c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd.Open()) return std::nullopt;
    std::string text;
    struct stat st {};
    if (::fstat(fd.Get(), &st) == 0 && S_ISREG(st.st_mode)) text = ReadAll(fd.Get(), MaxUnitFileSize);
    return ParseUnitFile(text);
}

int QueryServiceState(std::string_view serviceName) {
    try {
        const auto result =
            RunSystemctl({"show", "-p", "LoadState,ActiveState,SubState,StatusText", UnitName(serviceName)},
                         StateQueryTimeout);
        if (!result.Succeeded()) return ServiceStateNotFound;
        const auto properties = ParseProperties(result.Output);
        const auto find = [&](std::string_view key) -> std::string_view {
            const auto it = properties.find(key);
            return it == properties.end() ? std::string_view() : std::string_view(it->second);
        };
        if (find("LoadState") == "not-found") return ServiceStateNotFound;
        return StateNumber(find("ActiveState"), find("StatusText"));
    } catch (const std::exception&) {
        return ServiceStateNotFound;
    }
}

void StartService(std::string_view serviceName) {
    ControlService("start", serviceName);
}

void StopService(std::string_view serviceName) {
    ControlService("stop", serviceName);
}
