#pragma once

#include <filesystem>
#include <string>
#include <string_view>

// Executables of this project carry their four-part version in an ELF
// section of its own (see tavrix_version.cmake), holding the text
// VersionMarkerPrefix followed by "a.b.c.d". It is read from the file, so
// the installed build can be told without running it.
inline constexpr std::string_view VersionSectionName = ".tavrix_version";
inline constexpr std::string_view VersionMarkerPrefix = "TAVRIX-VERSION:";

// The version as four decimal numbers joined by "."; empty when the file is
// not an ELF file of this machine's byte order, has no such section, holds
// anything else in it, or cannot be read.
std::string ReadFileVersion(const std::filesystem::path& file);

// "TAVRIX-VERSION:1.0.01.52" -> "1.0.1.52"; empty unless the marker is
// followed by exactly four numbers from 0 to 65535 (and at most NULs).
std::string ParseVersionMarker(std::string_view marker);
