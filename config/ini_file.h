#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tavrix {

// An INI document held whole in memory.
//
// Reading: each line is trimmed of blanks; empty lines, lines beginning with
// ";" and lines before the first section are skipped; "[name]" opens a
// section; in "key = value" the blanks around the first "=" are dropped and
// the value is everything after it. Section and key names match without
// regard to ASCII letter case; a section that appears twice is merged into
// the first. A leading UTF-8 byte order mark is skipped. Lines end in LF,
// CR LF or CR alone. UTF-16 text (a byte order mark FF FE or FE FF) and
// binary content (a NUL byte) are refused with ConfigError rather than read
// as a document without keys.
//
// Writing: "[name]", then one "key=value" line per key, then an empty line
// after every section; lines end in LF; text is UTF-8, written as it is.
class IniFile {
  public:
    IniFile() = default;
    // Reads the whole file; a missing file gives an empty document. Throws
    // ConfigError, naming the file, when the file exists but cannot be read,
    // is a symbolic link, not a regular file, or belongs to someone other
    // than root and the running user, or holds UTF-16 or binary content.
    explicit IniFile(std::filesystem::path fileName);

    // Throws ConfigError for UTF-16 or binary content.
    static IniFile fromText(std::string_view text);

    const std::filesystem::path& fileName() const { return fileName_; }

    std::string readString(std::string_view section, std::string_view key,
                           std::string_view defaultValue) const;
    bool sectionExists(std::string_view section) const;
    bool valueExists(std::string_view section, std::string_view key) const;

    // Replaces the value of the first key of that name, or appends the key
    // (and the section at the end of the document). Throws ConfigError for
    // a line break in any of the three texts, or an "=" in the key: the file
    // could not hold them, and a value could otherwise smuggle in keys.
    void writeString(std::string_view section, std::string_view key, std::string_view value);
    void eraseSection(std::string_view section);

    std::string toText() const;

    // Replaces the file atomically with toText(): writes a temporary file
    // beside it, flushes it to disk and renames it over the file. The file is
    // left readable and writable by its owner only (mode 0600), and also
    // readable by its group (0640) in a folder with the set-group-ID bit, or
    // in a folder that only its group may enter besides its owner; the file
    // takes that folder's group: so the service's account reads the
    // Tavrix.ini that root writes in /etc/tavrix. A link at the file's name
    // is replaced, never followed. Throws
    // ConfigError; on failure the old file stays as it was.
    void updateFile() const;

  private:
    struct Entry {
        std::string key;
        std::string value;
    };
    struct Section {
        std::string name;
        std::vector<Entry> entries;
    };

    void parse(std::string_view text);
    Section* findSection(std::string_view name);
    const Section* findSection(std::string_view name) const;
    static Entry* findEntry(Section& section, std::string_view key);
    static const Entry* findEntry(const Section& section, std::string_view key);

    std::filesystem::path fileName_;
    std::vector<Section> sections_;
};

}  // namespace tavrix
