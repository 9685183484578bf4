#include "config/ini_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/text.h"
#include "config/exceptions.h"

namespace {

class UniqueFd {
  public:
    explicit UniqueFd(int fd = -1) : fd_(fd) {}
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { Reset(); }

    int Get() const { return fd_; }
    // Closes now, reporting the result (close can report a failed write).
    int Close() {
        const int result = fd_ >= 0 ? ::close(fd_) : 0;
        fd_ = -1;
        return result;
    }

  private:
    void Reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int fd_;
};

// Removes the temporary file unless it was renamed into place.
class TemporaryFileGuard {
  public:
    explicit TemporaryFileGuard(std::string path) : path_(std::move(path)) {}
    TemporaryFileGuard(const TemporaryFileGuard&) = delete;
    TemporaryFileGuard& operator=(const TemporaryFileGuard&) = delete;
    ~TemporaryFileGuard() {
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    void Release() { path_.clear(); }

  private:
    std::string path_;
};

std::string SystemErrorText(int error) {
    return std::strerror(error);
}

[[noreturn]] void ThrowFileError(std::string_view action, const std::filesystem::path& path, int error) {
    throw EOperationError("Cannot " + std::string(action) + " \"" + path.string() +
                          "\": " + SystemErrorText(error));
}

char AsciiLower(char ch) {
    return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch;
}

bool SameName(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return AsciiLower(x) == AsciiLower(y); });
}

bool HasLineBreak(std::string_view text) {
    return text.find_first_of("\r\n") != std::string_view::npos;
}

std::string ReadWholeFile(const std::filesystem::path& path, bool& missing) {
    missing = false;
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.Get() < 0) {
        if (errno == ENOENT) {
            missing = true;
            return {};
        }
        ThrowFileError("read", path, errno);
    }
    std::string content;
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd.Get(), buffer, sizeof buffer);
        if (n == 0) return content;
        if (n < 0) {
            if (errno == EINTR) continue;
            ThrowFileError("read", path, errno);
        }
        content.append(buffer, static_cast<size_t>(n));
    }
}

void WriteAll(int fd, std::string_view data, const std::filesystem::path& path) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            ThrowFileError("write", path, errno);
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
}

// Makes the rename itself durable. A failure here cannot undo the rename, so
// it is not reported: the new content is in place either way.
void SyncDirectory(const std::filesystem::path& directory) {
    UniqueFd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.Get() >= 0) ::fsync(fd.Get());
}

void ReplaceFileAtomically(const std::filesystem::path& path, std::string_view content) {
    const std::filesystem::path directory = path.has_parent_path() ? path.parent_path() : ".";
    std::string tempName = (directory / ("." + path.filename().string() + ".XXXXXX")).string();
    UniqueFd fd(::mkostemp(tempName.data(), O_CLOEXEC));
    if (fd.Get() < 0) ThrowFileError("create a temporary file for", path, errno);
    TemporaryFileGuard guard(tempName);

    // The file holds the registrations' passwords: owner only, whatever the umask.
    if (::fchmod(fd.Get(), S_IRUSR | S_IWUSR) != 0) ThrowFileError("set the permissions of", tempName, errno);
    WriteAll(fd.Get(), content, tempName);
    if (::fsync(fd.Get()) != 0) ThrowFileError("flush", tempName, errno);
    if (fd.Close() != 0) ThrowFileError("write", tempName, errno);
    if (::rename(tempName.c_str(), path.c_str()) != 0) ThrowFileError("replace", path, errno);
    guard.Release();
    SyncDirectory(directory);
}

}  // namespace

IniFile::IniFile(std::filesystem::path fileName) : fileName_(std::move(fileName)) {
    bool missing = false;
    const std::string content = ReadWholeFile(fileName_, missing);
    Parse(content);
}

IniFile IniFile::FromText(std::string_view text) {
    IniFile ini;
    ini.Parse(text);
    return ini;
}

void IniFile::Parse(std::string_view text) {
    static constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
    if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());

    Section* current = nullptr;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        const std::string_view line = TrimSpace(text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);

        if (line.empty() || line.front() == ';') continue;
        if (line.front() == '[' && line.back() == ']' && line.size() >= 2) {
            const std::string_view name = TrimSpace(line.substr(1, line.size() - 2));
            current = FindSection(name);
            if (current == nullptr) current = &sections_.emplace_back(Section{std::string(name), {}});
            continue;
        }
        const size_t equals = line.find('=');
        if (current == nullptr || equals == std::string_view::npos) continue;
        current->Entries.push_back(
            {std::string(TrimSpace(line.substr(0, equals))), std::string(TrimSpace(line.substr(equals + 1)))});
    }
}

IniFile::Section* IniFile::FindSection(std::string_view name) {
    auto it = std::find_if(sections_.begin(), sections_.end(),
                           [&](const Section& s) { return SameName(s.Name, name); });
    return it == sections_.end() ? nullptr : &*it;
}

const IniFile::Section* IniFile::FindSection(std::string_view name) const {
    return const_cast<IniFile*>(this)->FindSection(name);
}

IniFile::Entry* IniFile::FindEntry(Section& section, std::string_view key) {
    auto it = std::find_if(section.Entries.begin(), section.Entries.end(),
                           [&](const Entry& e) { return SameName(e.Key, key); });
    return it == section.Entries.end() ? nullptr : &*it;
}

const IniFile::Entry* IniFile::FindEntry(const Section& section, std::string_view key) {
    auto it = std::find_if(section.Entries.begin(), section.Entries.end(),
                           [&](const Entry& e) { return SameName(e.Key, key); });
    return it == section.Entries.end() ? nullptr : &*it;
}

std::string IniFile::ReadString(std::string_view section, std::string_view key,
                                std::string_view defaultValue) const {
    const Section* s = FindSection(section);
    const Entry* e = s != nullptr ? FindEntry(*s, key) : nullptr;
    return std::string(e != nullptr ? std::string_view(e->Value) : defaultValue);
}

bool IniFile::SectionExists(std::string_view section) const {
    return FindSection(section) != nullptr;
}

bool IniFile::ValueExists(std::string_view section, std::string_view key) const {
    const Section* s = FindSection(section);
    return s != nullptr && FindEntry(*s, key) != nullptr;
}

void IniFile::WriteString(std::string_view section, std::string_view key, std::string_view value) {
    if (HasLineBreak(section) || HasLineBreak(key) || HasLineBreak(value))
        throw EOperationError("Cannot store \"" + std::string(key) + "\" in section \"" +
                              std::string(section) + "\": the text contains a line break");
    if (key.find('=') != std::string_view::npos)
        throw EOperationError("Cannot store the key \"" + std::string(key) +
                              "\": a key name cannot contain \"=\"");
    Section* s = FindSection(section);
    if (s == nullptr) s = &sections_.emplace_back(Section{std::string(section), {}});
    Entry* e = FindEntry(*s, key);
    if (e == nullptr) {
        s->Entries.push_back({std::string(key), std::string(value)});
    } else {
        e->Key = key;
        e->Value = value;
    }
}

void IniFile::EraseSection(std::string_view section) {
    std::erase_if(sections_, [&](const Section& s) { return SameName(s.Name, section); });
}

std::string IniFile::ToText() const {
    std::string text;
    for (const Section& s : sections_) {
        text += '[';
        text += s.Name;
        text += "]\n";
        for (const Entry& e : s.Entries) {
            text += e.Key;
            text += '=';
            text += e.Value;
            text += '\n';
        }
        text += '\n';
    }
    return text;
}

void IniFile::UpdateFile() const {
    if (fileName_.empty()) throw EOperationError("The INI document has no file name to write to");
    ReplaceFileAtomically(fileName_, ToText());
}
