/*
 * Reads the version marker from an ELF file without running it. readFileVersion checks the
 * identification bytes. versionSection reads the section headers and the section-name table with
 * positional reads, finds the section named kVersionSectionName and returns its bytes.
 * parseVersionMarker turns those bytes into the dotted version. Each size taken from the file is
 * checked against a bound before a buffer is allocated for it, and any failure gives an empty
 * string.
 */
#include "platform/file_version.h"

#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <vector>

#include "platform/unique_fd.h"

namespace tavrix {

namespace {

// The section header table and the name table are small; anything larger is
// not a file to trust.
constexpr uint64_t kMaxSectionCount = 4096;
constexpr uint64_t kMaxNameTableSize = 1 << 20;
constexpr uint64_t kMaxMarkerSize = 256;

bool readAt(int fd, uint64_t offset, void* buffer, size_t size) {
    auto* bytes = static_cast<char*>(buffer);
    while (size > 0) {
        const ssize_t n = ::pread(fd, bytes, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        // A read of zero bytes means the file ended before the requested range, which counts as a
        // failure just like an error.
        if (n <= 0) return false;
        bytes += n;
        offset += static_cast<uint64_t>(n);
        size -= static_cast<size_t>(n);
    }
    return true;
}

std::optional<std::string> readBytes(int fd, uint64_t offset, uint64_t size) {
    std::string bytes(size, '\0');
    if (!readAt(fd, offset, bytes.data(), bytes.size())) return std::nullopt;
    return bytes;
}

// Finds the version section with the header types of one ELF class.
template <typename Ehdr, typename Shdr>
std::optional<std::string> versionSection(int fd) {
    Ehdr header;
    if (!readAt(fd, 0, &header, sizeof header)) return std::nullopt;
    // Section headers are read straight into Shdr structs, so an entry size other than
    // sizeof(Shdr) is refused, as is a name-table index outside the table.
    if (header.e_shentsize != sizeof(Shdr) || header.e_shnum == 0 || header.e_shnum > kMaxSectionCount ||
        header.e_shstrndx >= header.e_shnum) {
        return std::nullopt;
    }
    std::vector<Shdr> sections(header.e_shnum);
    if (!readAt(fd, header.e_shoff, sections.data(), sections.size() * sizeof(Shdr))) return std::nullopt;

    const Shdr& nameTable = sections[header.e_shstrndx];
    if (nameTable.sh_size > kMaxNameTableSize) return std::nullopt;
    const auto names = readBytes(fd, nameTable.sh_offset, nameTable.sh_size);
    if (!names) return std::nullopt;

    for (const Shdr& section : sections) {
        if (section.sh_name >= names->size() || section.sh_type == SHT_NOBITS) continue;
        const char* name = names->c_str() + section.sh_name;  // the table ends with a NUL
        // The comparison covers the whole NUL-terminated name, so a longer name that merely starts
        // with the section name does not match.
        if (kVersionSectionName != name) continue;
        // The first section with this name decides: if it is larger than kMaxMarkerSize, there is
        // no version, and no other section is searched.
        if (section.sh_size > kMaxMarkerSize) return std::nullopt;
        return readBytes(fd, section.sh_offset, section.sh_size);
    }
    return std::nullopt;
}

bool nativeByteOrder(unsigned char data) {
    return data == (std::endian::native == std::endian::little ? ELFDATA2LSB : ELFDATA2MSB);
}

}  // namespace

std::string parseVersionMarker(std::string_view marker) {
    while (!marker.empty() && marker.back() == '\0') marker.remove_suffix(1);
    if (!marker.starts_with(kVersionMarkerPrefix)) return {};
    marker.remove_prefix(kVersionMarkerPrefix.size());

    std::string version;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (marker.empty() || marker.front() != '.') return {};
            marker.remove_prefix(1);
            version += '.';
        }
        unsigned value = 0;
        // from_chars on an unsigned value accepts no sign and reports overflow as an error.
        // Leading zeros are read, so 01 gives 1, and 65536 fails the bound check.
        const auto [end, ec] = std::from_chars(marker.data(), marker.data() + marker.size(), value);
        if (ec != std::errc() || value > 0xFFFF) return {};
        marker.remove_prefix(static_cast<size_t>(end - marker.data()));
        version += std::to_string(value);
    }
    // Text left after the fourth number makes the whole marker invalid; for example, 1.2.3.4.5
    // gives an empty string.
    return marker.empty() ? version : std::string();
}

std::string readFileVersion(const std::filesystem::path& file) {
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer.
    const UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd.open()) return {};
    unsigned char ident[EI_NIDENT];
    // The headers are read as raw structs without byte swapping, so only files in this machine's
    // byte order are accepted.
    if (!readAt(fd.get(), 0, ident, sizeof ident) || std::memcmp(ident, ELFMAG, SELFMAG) != 0 ||
        !nativeByteOrder(ident[EI_DATA])) {
        return {};
    }
    std::optional<std::string> section;
    if (ident[EI_CLASS] == ELFCLASS64) section = versionSection<Elf64_Ehdr, Elf64_Shdr>(fd.get());
    if (ident[EI_CLASS] == ELFCLASS32) section = versionSection<Elf32_Ehdr, Elf32_Shdr>(fd.get());
    return section ? parseVersionMarker(*section) : std::string();
}

}  // namespace tavrix
