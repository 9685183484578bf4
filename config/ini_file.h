#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

// An INI document held whole in memory.
//
// Reading: each line is trimmed of blanks; empty lines, lines beginning with
// ";" and lines before the first section are skipped; "[name]" opens a
// section; in "key = value" the blanks around the first "=" are dropped and
// the value is everything after it. Section and key names match without
// regard to ASCII letter case; a section that appears twice is merged into
// the first. A leading UTF-8 byte order mark is skipped.
//
// Writing: "[name]", then one "key=value" line per key, then an empty line
// after every section; lines end in LF; text is UTF-8, written as it is.
class IniFile {
  public:
    IniFile() = default;
    // Reads the whole file; a missing file gives an empty document. Throws
    // EOperationError when the file exists but cannot be read.
    explicit IniFile(std::filesystem::path fileName);

    static IniFile FromText(std::string_view text);

    const std::filesystem::path& FileName() const { return fileName_; }

    std::string ReadString(std::string_view section, std::string_view key,
                           std::string_view defaultValue) const;
    bool SectionExists(std::string_view section) const;
    bool ValueExists(std::string_view section, std::string_view key) const;

    // Replaces the value of the first key of that name, or appends the key
    // (and the section at the end of the document). Throws EOperationError for
    // a line break in any of the three texts, or an "=" in the key: the file
    // could not hold them, and a value could otherwise smuggle in keys.
    void WriteString(std::string_view section, std::string_view key, std::string_view value);
    void EraseSection(std::string_view section);

    std::string ToText() const;

    // Replaces the file atomically with ToText(): writes a temporary file
    // beside it, flushes it to disk and renames it over the file. The file is
    // left readable and writable by its owner only (mode 0600). Throws
    // EOperationError; on failure the old file stays as it was.
    void UpdateFile() const;

  private:
    struct Entry {
        std::string Key;
        std::string Value;
    };
    struct Section {
        std::string Name;
        std::vector<Entry> Entries;
    };

    void Parse(std::string_view text);
    Section* FindSection(std::string_view name);
    const Section* FindSection(std::string_view name) const;
    static Entry* FindEntry(Section& section, std::string_view key);
    static const Entry* FindEntry(const Section& section, std::string_view key);

    std::filesystem::path fileName_;
    std::vector<Section> sections_;
};
