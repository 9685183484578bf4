#include "config/ini_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "config/exceptions.h"

namespace fs = std::filesystem;

namespace {

class TempDir {
  public:
    TempDir() : path_(fs::temp_directory_path() / ("tavrix_ini_" + std::to_string(::getpid()))) {
        fs::create_directories(path_);
    }
    ~TempDir() { fs::remove_all(path_); }
    const fs::path& Path() const { return path_; }

  private:
    fs::path path_;
};

std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> DirectoryEntries(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    return names;
}

}  // namespace

TEST(IniFile, ReadingRules) {
    const IniFile ini = IniFile::FromText(
        "\xEF\xBB\xBF"
        "Orphan=before any section\r\n"
        "  [Server]  \r\n"
        "; Server=commented out\r\n"
        "\r\n"
        "   Server   =   db host  \r\n"
        "Url=a=b\r\n"
        "no equals sign\r\n"
        "[ Other ]\n"
        "Key=other\n"
        "[SERVER]\n"
        "Protocol=SPX\n"
        "Server=second\n");
    const struct {
        std::string section, key, expected;
    } cases[] = {
        {"Server", "Server", "db host"},  // blanks around "=" and at the ends dropped, first key wins
        {"server", "SERVER", "db host"},  // names match without regard to case
        {"Server", "Url", "a=b"},         // the value is everything after the first "="
        {"Server", "Protocol", "SPX"},    // a repeated section is merged into the first
        {"Other", "Key", "other"},
        {"Server", "Orphan", "default"},  // lines before the first section are ignored
        {"Server", "; Server", "default"},
        {"Missing", "Server", "default"},
    };
    for (const auto& c : cases) EXPECT_EQ(ini.ReadString(c.section, c.key, "default"), c.expected) << c.key;
    EXPECT_FALSE(ini.SectionExists("Orphan"));
}

TEST(IniFile, WritingKeepsOrderAndEndsEverySectionWithAnEmptyLine) {
    IniFile ini = IniFile::FromText("[Server]\nServer=old\nExtra=1\n[Databases]\nDBPath_0=x\n[Tail]\nA=1\n");
    ini.WriteString("server", "SERVER", "new");
    ini.EraseSection("DATABASES");
    ini.WriteString("Databases", "DBPath_0", "y");
    ini.WriteString("Server", "Protocol", "TCP");
    EXPECT_EQ(ini.ToText(),
              "[Server]\nSERVER=new\nExtra=1\nProtocol=TCP\n\n"
              "[Tail]\nA=1\n\n"
              "[Databases]\nDBPath_0=y\n\n");
}

TEST(IniFile, RefusesTextsThatWouldBreakTheFile) {
    IniFile ini;
    EXPECT_THROW(ini.WriteString("Databases", "DBPath_0", "x\nDBPath_1=injected"), EOperationError);
    EXPECT_THROW(ini.WriteString("Databases", "A=B", "x"), EOperationError);
    EXPECT_THROW(ini.WriteString("Data\r\nbases", "A", "x"), EOperationError);
    EXPECT_EQ(ini.ToText(), "");
}

TEST(IniFile, MissingFileReadsEmptyAndUnreadableFileFails) {
    TempDir dir;
    EXPECT_EQ(IniFile(dir.Path() / "absent.ini").ToText(), "");
    EXPECT_THROW(IniFile{dir.Path()}, EOperationError);  // a directory cannot be read as a file
}

TEST(IniFile, UpdateFileReplacesAtomicallyForTheOwnerOnly) {
    TempDir dir;
    const fs::path path = dir.Path() / "Tavrix.ini";
    std::ofstream(path) << "[Server]\nServer=old\n";
    ::chmod(path.c_str(), 0644);

    IniFile ini(path);
    ini.WriteString("Server", "Server", "new");
    ini.UpdateFile();

    EXPECT_EQ(ReadText(path), "[Server]\nServer=new\n\n");
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(DirectoryEntries(dir.Path()), std::vector<std::string>{"Tavrix.ini"});
}

TEST(IniFile, FailedUpdateLeavesNothingBehind) {
    TempDir dir;
    const fs::path path = dir.Path() / "Tavrix.ini";
    IniFile ini(path);
    ini.WriteString("Server", "Server", "new");
    // The rename fails when a non-empty directory stands where the file goes.
    fs::create_directory(path);
    std::ofstream(path / "keep") << "x";

    EXPECT_THROW(ini.UpdateFile(), EOperationError);
    EXPECT_EQ(DirectoryEntries(dir.Path()), std::vector<std::string>{"Tavrix.ini"});
    EXPECT_THROW(IniFile(dir.Path() / "absent" / "Tavrix.ini").UpdateFile(), EOperationError);
}
