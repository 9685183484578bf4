/*
 * Tests parseVersionMarker on marker strings and readFileVersion on files. The version 9.8.7.65535
 * is the one embedded in this test executable, read back through /proc/self/exe. Any file without
 * a readable marker gives an empty string.
 */
#include "platform/file_version.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

namespace tavrix {

namespace {

namespace fs = std::filesystem;

// Leading zeros are dropped and trailing NUL bytes are accepted. A missing or fifth number, a
// value above 65535, a stray character or an empty field each give an empty string.
TEST(ParseVersionMarkerTest, AcceptsExactlyFourNumbersUpTo65535) {
    const struct {
        std::string marker;
        std::string version;
    } cases[] = {
        {"TAVRIX-VERSION:1.0.1.52", "1.0.1.52"},
        {"TAVRIX-VERSION:01.002.0.65535", "1.2.0.65535"},
        {std::string("TAVRIX-VERSION:0.1.0.0\0\0", 24), "0.1.0.0"},
        {"TAVRIX-VERSION:1.0.1", ""},
        {"TAVRIX-VERSION:1.0.1.2.3", ""},
        {"TAVRIX-VERSION:1.0.1.65536", ""},
        {"TAVRIX-VERSION:1.0.1.x", ""},
        {"TAVRIX-VERSION:1..1.2", ""},
        {"TAVRIX-VERSION:1.0.1.2 ", ""},
        {"TAVRIX-VERSION:-1.0.1.2", ""},
        {"VERSION:1.0.1.52", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parseVersionMarker(c.marker), c.version) << c.marker;
    }
}

TEST(ReadFileVersionTest, ReadsTheVersionThatTheBuildEmbedded) {
    EXPECT_EQ(readFileVersion("/proc/self/exe"), "9.8.7.65535");
}

TEST(ReadFileVersionTest, FilesWithoutAReadableMarkerGiveNothing) {
    // The process id keeps concurrent runs from sharing the directory.
    const fs::path dir = fs::temp_directory_path() / ("tavrix-version-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    {
        // A marker in plain text is not read, because readFileVersion looks for it in an ELF
        // section.
        std::ofstream(dir / "text") << "TAVRIX-VERSION:1.2.3.4\n";
        // The start of a real executable whose section table lies beyond the end.
        std::ifstream self("/proc/self/exe", std::ios::binary);
        std::string head(4096, '\0');
        self.read(head.data(), static_cast<std::streamsize>(head.size()));
        // The head is written whole, NUL bytes included, because the std::string carries its own
        // length.
        std::ofstream(dir / "truncated", std::ios::binary) << head;
    }
    EXPECT_EQ(readFileVersion(dir / "text"), "");
    EXPECT_EQ(readFileVersion(dir / "truncated"), "");
    EXPECT_EQ(readFileVersion(dir / "missing"), "");
    // A directory also gives no version.
    EXPECT_EQ(readFileVersion(dir), "");
    EXPECT_EQ(readFileVersion("/bin/sh"), "");  // an ELF file without the section
    fs::remove_all(dir);
}

}  // namespace

}  // namespace tavrix
