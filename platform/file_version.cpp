#include "platform/file_version.h"

#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <vector>

#include "platform/unique_fd.h"

namespace {

// The section header table and the name table are small; anything larger is
// not a file to trust.
constexpr uint64_t MaxSectionCount = 4096;
constexpr uint64_t MaxNameTableSize = 1 << 20;
constexpr uint64_t MaxMarkerSize = 256;

bool ReadAt(int fd, uint64_t offset, void* buffer, size_t size) {
    auto* bytes = static_cast<char*>(buffer);
    while (size > 0) {
        const ssize_t n = ::pread(fd, bytes, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n;
        offset += static_cast<uint64_t>(n);
        size -= static_cast<size_t>(n);
    }
    return true;
}

std::optional<std::string> ReadBytes(int fd, uint64_t offset, uint64_t size) {
    std::string bytes(size, '\0');
    if (!ReadAt(fd, offset, bytes.data(), bytes.size())) return std::nullopt;
    return bytes;
}

// Finds the version section with the header types of one ELF class.
template <typename Ehdr, typename Shdr>
std::optional<std::string> VersionSection(int fd) {
    Ehdr header;
    if (!ReadAt(fd, 0, &header, sizeof header)) return std::nullopt;
    if (header.e_shentsize != sizeof(Shdr) || header.e_shnum == 0 || header.e_shnum > MaxSectionCount ||
        header.e_shstrndx >= header.e_shnum) {
        return std::nullopt;
    }
    std::vector<Shdr> sections(header.e_shnum);
    if (!ReadAt(fd, header.e_shoff, sections.data(), sections.size() * sizeof(Shdr))) return std::nullopt;

    const Shdr& nameTable = sections[header.e_shstrndx];
    if (nameTable.sh_size > MaxNameTableSize) return std::nullopt;
    const auto names = ReadBytes(fd, nameTable.sh_offset, nameTable.sh_size);
    if (!names) return std::nullopt;

    for (const Shdr& section : sections) {
        if (section.sh_name >= names->size() || section.sh_type == SHT_NOBITS) continue;
        const char* name = names->c_str() + section.sh_name;  // the table ends with a NUL
        if (VersionSectionName != name) continue;
        if (section.sh_size > MaxMarkerSize) return std::nullopt;
        return ReadBytes(fd, section.sh_offset, section.sh_size);
    }
    return std::nullopt;
}

bool NativeByteOrder(unsigned char data) {
    constexpr uint16_t probe = 1;
    const bool littleEndian = *reinterpret_cast<const unsigned char*>(&probe) == 1;
    return data == (littleEndian ? ELFDATA2LSB : ELFDATA2MSB);
}

}  // namespace

std::string ParseVersionMarker(std::string_view marker) {
    while (!marker.empty() && marker.back() == '\0') marker.remove_suffix(1);
    if (!marker.starts_with(VersionMarkerPrefix)) return {};
    marker.remove_prefix(VersionMarkerPrefix.size());

    std::string version;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (marker.empty() || marker.front() != '.') return {};
            marker.remove_prefix(1);
            version += '.';
        }
        unsigned value = 0;
        const auto [end, ec] = std::from_chars(marker.data(), marker.data() + marker.size(), value);
        if (ec != std::errc() || value > 0xFFFF) return {};
        marker.remove_prefix(static_cast<size_t>(end - marker.data()));
        version += std::to_string(value);
    }
    return marker.empty() ? version : std::string();
}

std::string ReadFileVersion(const std::filesystem::path& file) {
    const UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd.Open()) return {};
    unsigned char ident[EI_NIDENT];
    if (!ReadAt(fd.Get(), 0, ident, sizeof ident) || std::memcmp(ident, ELFMAG, SELFMAG) != 0 ||
        !NativeByteOrder(ident[EI_DATA])) {
        return {};
    }
    std::optional<std::string> section;
    if (ident[EI_CLASS] == ELFCLASS64) section = VersionSection<Elf64_Ehdr, Elf64_Shdr>(fd.Get());
    if (ident[EI_CLASS] == ELFCLASS32) section = VersionSection<Elf32_Ehdr, Elf32_Shdr>(fd.Get());
    return section ? ParseVersionMarker(*section) : std::string();
}
