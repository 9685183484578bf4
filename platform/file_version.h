#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tavrix {

// Executables of this project carry their four-part version in an ELF
// section of its own (see tavrix_version.cmake), holding the text
// kVersionMarkerPrefix followed by "a.b.c.d". It is read from the file, so
// the installed build can be told without running it.
inline constexpr std::string_view kVersionSectionName = ".tavrix_version";
inline constexpr std::string_view kVersionMarkerPrefix = "TAVRIX-VERSION:";

// The version as four decimal numbers joined by "."; empty when the file is
// not an ELF file of this machine's byte order, has no such section, holds
// anything else in it, or cannot be read.
std::string readFileVersion(const std::filesystem::path& file);

// "TAVRIX-VERSION:1.0.01.52" -> "1.0.1.52"; empty unless the marker is
// followed by exactly four numbers from 0 to 65535 (and at most NULs).
std::string parseVersionMarker(std::string_view marker);

}  // namespace tavrix
