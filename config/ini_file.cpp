#include "config/ini_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/errors.h"
#include "common/text.h"
#include "platform/descriptor_io.h"
#include "platform/unique_fd.h"

namespace tavrix {

namespace {

// Removes the temporary file unless it was renamed into place.
class TemporaryFileGuard {
  public:
    explicit TemporaryFileGuard(std::string path) : path_(std::move(path)) {}
    TemporaryFileGuard(const TemporaryFileGuard&) = delete;
    TemporaryFileGuard& operator=(const TemporaryFileGuard&) = delete;
    ~TemporaryFileGuard() {
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    void release() { path_.clear(); }

  private:
    std::string path_;
};

[[noreturn]] void throwFileError(std::string_view action, const std::filesystem::path& path, int error) {
    throw ConfigError("Cannot " + std::string(action) + " \"" + path.string() +
                      "\": " + std::strerror(error));
}

bool hasLineBreak(std::string_view text) {
    return text.find_first_of("\r\n") != std::string_view::npos;
}

[[noreturn]] void refuseFile(const std::filesystem::path& path, const std::string& reason) {
    throw ConfigError("Cannot read \"" + path.string() + "\": " + reason);
}

// The content of the file; empty when there is no such file. The file is
// opened first and then checked, so that what is checked is what is read: a
// link is not followed (whoever may put one in the folder could otherwise
// have root's programs read, and on saving copy, a file of its choice), and
// the file must be a regular file of root's or of the reader's own, since
// its text decides which databases are reached with which passwords.
std::string readWholeFile(const std::filesystem::path& path) {
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
    if (!fd.open()) {
        if (errno == ENOENT) return {};
        if (errno == ELOOP) refuseFile(path, "it is a symbolic link; name the file itself");
        throwFileError("read", path, errno);
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) throwFileError("read", path, errno);
    if (!S_ISREG(info.st_mode)) refuseFile(path, "it is not a regular file");
    if (info.st_uid != 0 && info.st_uid != ::geteuid())
        refuseFile(path, "it belongs to user ID " + std::to_string(info.st_uid) +
                             ", neither root nor the user running this program");
    std::string content;
    if (const int error = readToEnd(fd.get(), content)) throwFileError("read", path, error);
    return content;
}

// Why text cannot be an INI file of ours, or "" when it can: UTF-16 (the
// editors that write it put a byte order mark first) and binary content
// would otherwise read as a file without a single key, and the next save
// would replace it.
std::string refusalOf(std::string_view text) {
    if (text.starts_with("\xFF\xFE") || text.starts_with("\xFE\xFF"))
        return std::string("it is UTF-16 text (it begins with the byte order mark ") +
               (text[0] == '\xFF' ? "FF FE" : "FE FF") + "); it must be saved as UTF-8";
    if (const size_t nul = text.find('\0'); nul != std::string_view::npos)
        return "it is not text: it holds a NUL byte at offset " + std::to_string(nul);
    return {};
}

// Makes the rename itself durable. A failure here cannot undo the rename, so
// it is not reported: the new content is in place either way.
void syncDirectory(const std::filesystem::path& directory) {
    const UniqueFd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.open()) ::fsync(fd.get());
}

void replaceFileAtomically(const std::filesystem::path& path, std::string_view content) {
    const std::filesystem::path directory = path.has_parent_path() ? path.parent_path() : ".";
    std::string tempName = (directory / ("." + path.filename().string() + ".XXXXXX")).string();
    UniqueFd fd(::mkostemp(tempName.data(), O_CLOEXEC));
    if (!fd.open()) throwFileError("create a temporary file for", path, errno);
    TemporaryFileGuard guard(tempName);

    // The file holds the registrations' passwords: owner only, whatever the
    // umask; and its group may read it where the folder is shared with a
    // group: one that passes its group on (set group ID), or one that only
    // its group may enter (/etc/tavrix, root:tavrix 0750), whose group the
    // file then takes, so that the service's account reads it.
    struct stat folder {};
    const bool folderKnown = ::stat(directory.c_str(), &folder) == 0;
    const bool setGroupFolder = folderKnown && (folder.st_mode & S_ISGID) != 0;
    const bool groupOnlyFolder = folderKnown && (folder.st_mode & S_IXGRP) != 0 && (folder.st_mode & S_IXOTH) == 0;
    // A group the writer may not give the file away to leaves it the owner's alone.
    const bool groupShared =
        setGroupFolder ||
        (groupOnlyFolder && ::fchown(fd.get(), static_cast<uid_t>(-1), folder.st_gid) == 0);
    const mode_t mode = S_IRUSR | S_IWUSR | (groupShared ? S_IRGRP : 0);
    if (::fchmod(fd.get(), mode) != 0) throwFileError("set the permissions of", tempName, errno);
    if (const int error = writeAll(fd.get(), content)) throwFileError("write", tempName, error);
    if (::fsync(fd.get()) != 0) throwFileError("flush", tempName, errno);
    if (fd.close() != 0) throwFileError("write", tempName, errno);
    if (::rename(tempName.c_str(), path.c_str()) != 0) throwFileError("replace", path, errno);
    guard.release();
    syncDirectory(directory);
}

}  // namespace

IniFile::IniFile(std::filesystem::path fileName) : fileName_(std::move(fileName)) {
    const std::string text = readWholeFile(fileName_);
    if (const std::string refusal = refusalOf(text); !refusal.empty())
        throw ConfigError("Cannot read \"" + fileName_.string() + "\": " + refusal);
    parse(text);
}

IniFile IniFile::fromText(std::string_view text) {
    if (const std::string refusal = refusalOf(text); !refusal.empty())
        throw ConfigError("Cannot read the INI text: " + refusal);
    IniFile ini;
    ini.parse(text);
    return ini;
}

void IniFile::parse(std::string_view text) {
    static constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
    if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());

    Section* current = nullptr;
    while (!text.empty()) {
        const size_t end = text.find_first_of("\r\n");  // CR LF ends a line and leaves an empty one
        const std::string_view line = trimSpace(text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);

        if (line.empty() || line.front() == ';') continue;
        if (line.front() == '[' && line.back() == ']' && line.size() >= 2) {
            const std::string_view name = trimSpace(line.substr(1, line.size() - 2));
            current = findSection(name);
            if (current == nullptr) current = &sections_.emplace_back(Section{std::string(name), {}});
            continue;
        }
        const size_t equals = line.find('=');
        if (current == nullptr || equals == std::string_view::npos) continue;
        current->entries.push_back({std::string(trimSpace(line.substr(0, equals))),
                                    std::string(trimSpace(line.substr(equals + 1)))});
    }
}

IniFile::Section* IniFile::findSection(std::string_view name) {
    auto it = std::find_if(sections_.begin(), sections_.end(),
                           [&](const Section& s) { return equalsIgnoreCase(s.name, name); });
    return it == sections_.end() ? nullptr : &*it;
}

const IniFile::Section* IniFile::findSection(std::string_view name) const {
    return const_cast<IniFile*>(this)->findSection(name);
}

IniFile::Entry* IniFile::findEntry(Section& section, std::string_view key) {
    auto it = std::find_if(section.entries.begin(), section.entries.end(),
                           [&](const Entry& e) { return equalsIgnoreCase(e.key, key); });
    return it == section.entries.end() ? nullptr : &*it;
}

const IniFile::Entry* IniFile::findEntry(const Section& section, std::string_view key) {
    return findEntry(const_cast<Section&>(section), key);
}

std::string IniFile::readString(std::string_view section, std::string_view key,
                                std::string_view defaultValue) const {
    const Section* s = findSection(section);
    const Entry* e = s != nullptr ? findEntry(*s, key) : nullptr;
    return std::string(e != nullptr ? std::string_view(e->value) : defaultValue);
}

bool IniFile::sectionExists(std::string_view section) const {
    return findSection(section) != nullptr;
}

bool IniFile::valueExists(std::string_view section, std::string_view key) const {
    const Section* s = findSection(section);
    return s != nullptr && findEntry(*s, key) != nullptr;
}

void IniFile::writeString(std::string_view section, std::string_view key, std::string_view value) {
    if (hasLineBreak(section) || hasLineBreak(key) || hasLineBreak(value))
        throw ConfigError("Cannot store \"" + std::string(key) + "\" in section \"" + std::string(section) +
                          "\": the text contains a line break");
    if (key.find('=') != std::string_view::npos)
        throw ConfigError("Cannot store the key \"" + std::string(key) +
                          "\": a key name cannot contain \"=\"");
    Section* s = findSection(section);
    if (s == nullptr) s = &sections_.emplace_back(Section{std::string(section), {}});
    Entry* e = findEntry(*s, key);
    if (e == nullptr) {
        s->entries.push_back({std::string(key), std::string(value)});
    } else {
        e->key = key;
        e->value = value;
    }
}

void IniFile::eraseSection(std::string_view section) {
    std::erase_if(sections_, [&](const Section& s) { return equalsIgnoreCase(s.name, section); });
}

std::string IniFile::toText() const {
    std::string text;
    for (const Section& s : sections_) {
        text += '[';
        text += s.name;
        text += "]\n";
        for (const Entry& e : s.entries) {
            text += e.key;
            text += '=';
            text += e.value;
            text += '\n';
        }
        text += '\n';
    }
    return text;
}

void IniFile::updateFile() const {
    if (fileName_.empty()) throw ConfigError("The INI document has no file name to write to");
    replaceFileAtomically(fileName_, toText());
}

}  // namespace tavrix
