#include "config/ini_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/errors.h"

namespace tavrix {

namespace fs = std::filesystem;

namespace {

class TempDir {
  public:
    TempDir() : path_(fs::temp_directory_path() / ("tavrix_ini_" + std::to_string(::getpid()))) {
        fs::create_directories(path_);
    }
    ~TempDir() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> directoryEntries(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    return names;
}

}  // namespace

TEST(IniFile, ReadingRules) {
    const IniFile ini = IniFile::fromText(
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
    for (const auto& c : cases) EXPECT_EQ(ini.readString(c.section, c.key, "default"), c.expected) << c.key;
    EXPECT_FALSE(ini.sectionExists("Orphan"));
}

TEST(IniFile, LinesEndInLfCrLfOrCrAlone) {
    for (const std::string end : {"\n", "\r\n", "\r"}) {
        SCOPED_TRACE(end == "\r" ? "CR" : end == "\n" ? "LF" : "CR LF");
        const IniFile ini = IniFile::fromText("[Databases]" + end + "DBPath_0=a.fdb" + end + end + "User_0=U" + end +
                                              "[Server]" + end + "Server=host");
        EXPECT_EQ(ini.readString("Databases", "DBPath_0", ""), "a.fdb");
        EXPECT_EQ(ini.readString("Databases", "User_0", ""), "U");
        EXPECT_EQ(ini.readString("Server", "Server", ""), "host");
        EXPECT_EQ(ini.toText(), "[Databases]\nDBPath_0=a.fdb\nUser_0=U\n\n[Server]\nServer=host\n\n");
    }
}

// A damaged file must not read as one without registrations: the next save
// would replace it.
TEST(IniFile, Utf16AndBinaryContentAreRefusedNamingTheFile) {
    const std::string registration = "[Databases]\r\nDBPath_0=a.fdb\r\n";
    std::string littleEndian = "\xFF\xFE", bigEndian = "\xFE\xFF";
    for (const char ch : registration) {
        littleEndian += {ch, '\0'};
        bigEndian += {'\0', ch};
    }
    const struct {
        const char* what;
        std::string content, reason;
    } cases[] = {
        {"UTF-16 LE", littleEndian, "it is UTF-16 text (it begins with the byte order mark FF FE); it must be saved as UTF-8"},
        {"UTF-16 BE", bigEndian, "it is UTF-16 text (it begins with the byte order mark FE FF); it must be saved as UTF-8"},
        {"a NUL byte", registration + std::string(1, '\0') + "User_0=U\n", "it is not text: it holds a NUL byte at offset 29"},
        {"binary", std::string("\x7F" "ELF\x02\x01\x01\0\0", 9), "it is not text: it holds a NUL byte at offset 7"},
    };
    TempDir dir;
    const fs::path path = dir.path() / "Tavrix.ini";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::ofstream(path, std::ios::binary | std::ios::trunc) << c.content;
        try {
            IniFile ini(path);
            ADD_FAILURE() << "read as " << ini.toText();
        } catch (const ConfigError& e) {
            EXPECT_EQ(std::string(e.what()), "Cannot read \"" + path.string() + "\": " + c.reason);
        }
        EXPECT_EQ(readText(path), c.content) << "left as it was";
        EXPECT_THROW(IniFile::fromText(c.content), ConfigError);
    }
}

TEST(IniFile, WritingKeepsOrderAndEndsEverySectionWithAnEmptyLine) {
    IniFile ini = IniFile::fromText("[Server]\nServer=old\nExtra=1\n[Databases]\nDBPath_0=x\n[Tail]\nA=1\n");
    ini.writeString("server", "SERVER", "new");
    ini.eraseSection("DATABASES");
    ini.writeString("Databases", "DBPath_0", "y");
    ini.writeString("Server", "Protocol", "TCP");
    EXPECT_EQ(ini.toText(),
              "[Server]\nSERVER=new\nExtra=1\nProtocol=TCP\n\n"
              "[Tail]\nA=1\n\n"
              "[Databases]\nDBPath_0=y\n\n");
}

TEST(IniFile, RefusesTextsThatWouldBreakTheFile) {
    IniFile ini;
    EXPECT_THROW(ini.writeString("Databases", "DBPath_0", "x\nDBPath_1=injected"), ConfigError);
    EXPECT_THROW(ini.writeString("Databases", "A=B", "x"), ConfigError);
    EXPECT_THROW(ini.writeString("Data\r\nbases", "A", "x"), ConfigError);
    EXPECT_EQ(ini.toText(), "");
}

TEST(IniFile, MissingFileReadsEmptyAndUnreadableFileFails) {
    TempDir dir;
    EXPECT_EQ(IniFile(dir.path() / "absent.ini").toText(), "");
    EXPECT_THROW(IniFile{dir.path()}, ConfigError);  // a directory cannot be read as a file
}

TEST(IniFile, UpdateFileReplacesAtomicallyForTheOwnerOnly) {
    TempDir dir;
    const fs::path path = dir.path() / "Tavrix.ini";
    std::ofstream(path) << "[Server]\nServer=old\n";
    ::chmod(path.c_str(), 0644);

    IniFile ini(path);
    ini.writeString("Server", "Server", "new");
    ini.updateFile();

    EXPECT_EQ(readText(path), "[Server]\nServer=new\n\n");
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(directoryEntries(dir.path()), std::vector<std::string>{"Tavrix.ini"});
}

// In a folder that passes its group on (set group ID, as the program's folder
// of an older installation did) and in one that only its group may enter
// besides the owner (/etc/tavrix, root:tavrix 0750), the file is the group's
// to read, as the service must.
TEST(IniFile, UpdateFileLetsTheGroupOfAGroupFolderRead) {
    for (const mode_t folderMode : {02770, 0750}) {
        SCOPED_TRACE(folderMode);
        TempDir dir;
        ASSERT_EQ(::chmod(dir.path().c_str(), folderMode), 0);
        const fs::path path = dir.path() / "Tavrix.ini";
        IniFile ini(path);
        ini.writeString("Server", "Server", "new");
        ini.updateFile();
        struct stat info {};
        ASSERT_EQ(::stat(path.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0640u);
        struct stat folder {};
        ASSERT_EQ(::stat(dir.path().c_str(), &folder), 0);
        EXPECT_EQ(info.st_gid, folder.st_gid);
    }
}

// A Tavrix.ini that someone else could have put in place is refused, not
// read: a link (also one planted where no file is yet, so that root's first
// save would copy a root-only file's sections into the new group-readable
// file), a FIFO, a file of another user.
TEST(IniFile, ALinkAFifoOrAnotherUsersFileIsRefusedNotRead) {
    TempDir dir;
    const fs::path secret = dir.path() / "secret.ini";
    std::ofstream(secret) << "[Secret]\nKey=root only\n";
    ::chmod(secret.c_str(), 0600);
    const fs::path link = dir.path() / "Tavrix.ini";
    fs::create_symlink(secret, link);
    const fs::path fifo = dir.path() / "fifo.ini";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        fs::path path;
        const char* reason;
    };
    for (const Case& c : {Case{link, "it is a symbolic link"}, Case{fifo, "it is not a regular file"}}) {
        try {
            IniFile{c.path};
            ADD_FAILURE() << c.path << " was read";
        } catch (const ConfigError& e) {
            EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.path.string()), std::string::npos) << e.what();
        }
    }
    // A save to a name where a link was planted meanwhile replaces the link
    // and leaves its target alone.
    IniFile written(dir.path() / "plain.ini");  // absent: an empty document
    written.writeString("Server", "Server", "new");
    fs::create_symlink(secret, dir.path() / "plain.ini");
    written.updateFile();
    EXPECT_FALSE(fs::is_symlink(dir.path() / "plain.ini"));
    EXPECT_EQ(readText(dir.path() / "plain.ini").find("root only"), std::string::npos);
    EXPECT_EQ(readText(secret), "[Secret]\nKey=root only\n");

    if (::geteuid() == 0) {
        const fs::path foreign = dir.path() / "foreign.ini";
        std::ofstream(foreign) << "[Server]\nServer=x\n";
        ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
        try {
            IniFile{foreign};
            ADD_FAILURE() << "a file of user 65534 was read";
        } catch (const ConfigError& e) {
            EXPECT_NE(std::string(e.what()).find("belongs to user ID 65534"), std::string::npos) << e.what();
        }
    }
}

TEST(IniFile, FailedUpdateLeavesNothingBehind) {
    TempDir dir;
    const fs::path path = dir.path() / "Tavrix.ini";
    IniFile ini(path);
    ini.writeString("Server", "Server", "new");
    // The rename fails when a non-empty directory stands where the file goes.
    fs::create_directory(path);
    std::ofstream(path / "keep") << "x";

    EXPECT_THROW(ini.updateFile(), ConfigError);
    EXPECT_EQ(directoryEntries(dir.path()), std::vector<std::string>{"Tavrix.ini"});
    EXPECT_THROW(IniFile(dir.path() / "absent" / "Tavrix.ini").updateFile(), ConfigError);
}

}  // namespace tavrix
