// The file roots that bound the names tasks give, and the service settings
// of section [Files]; needs nothing.
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>

#include "common/errors.h"
#include "config/ini_file.h"
#include "service/file_roots.h"
#include "service/ftp_fetcher.h"
#include "service/script_runner.h"
#include "service/service_settings.h"
#include "tests/service/task_servers.h"

namespace tavrix {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

void writeFile(const fs::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

std::string messageOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no error)";
}

// A root folder with a script in it, and beside it, outside, a secret file
// and a folder; links inside the root point out.
class FileRootsTest : public ::testing::Test {
  protected:
    FileRootsTest() {
        fs::create_directories(root / "sub");
        fs::create_directories(outside);
        writeFile(root / "sub" / "load.sql", "insert into T values (1, 1);\n");
        writeFile(outside / "shadow", "root:$6$SECRET-HASH:19000:0:99999:7:::\n");
        fs::create_symlink(outside / "shadow", root / "shadow-link");
        fs::create_symlink(outside, root / "out-link");
        fs::create_symlink(root / "sub", root / "sub-link");
    }

    TempDir dir;
    fs::path root = fs::weakly_canonical(dir.path()) / "root";
    fs::path outside = fs::weakly_canonical(dir.path()) / "outside";
    ScopedServiceSettings settings{{FileRoots({root}), 1000}};
};

TEST_F(FileRootsTest, NamesAreResolvedBeforeTheyAreCompared) {
    const FileRoots roots({root, outside / "other-root/"});
    struct Case {
        std::string name;
        fs::path inside;  // empty: outside every root
    } cases[] = {
        {(root / "sub" / "load.sql").string(), root / "sub" / "load.sql"},
        {"sub/load.sql", root / "sub" / "load.sql"},  // relative: in the first root
        {(root / "sub-link" / "load.sql").string(), root / "sub" / "load.sql"},
        {(root / "new" / "folder").string(), root / "new" / "folder"},  // need not exist
        {root.string(), root},
        {(outside / "other-root" / "x.sql").string(), outside / "other-root" / "x.sql"},
        {"/etc/shadow", {}},
        {(root / ".." / "outside" / "shadow").string(), {}},
        {"../outside/shadow", {}},
        {"sub/../../outside/shadow", {}},
        {(root / "shadow-link").string(), {}},
        {(root / "out-link" / "shadow").string(), {}},
        {(root / "out-link" / "new-folder").string(), {}},
        {root.string() + "-sibling/x.sql", {}},  // a name that merely begins like the root
        {(root / "new" / ".." / ".." / "outside").string(), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.inside.empty()) {
            const std::string message = messageOf([&] { roots.confine(c.name, "Script file"); });
            EXPECT_EQ(message.find("Script file " + c.name), 0u) << message;
            EXPECT_NE(message.find("lies outside the folders that tasks may use: " + root.string() + ", " +
                                   (outside / "other-root/").string()),
                      std::string::npos)
                << message;
            EXPECT_THROW(roots.confine(c.name, "Script file"), OutsideFileRootsError);
        } else {
            EXPECT_EQ(roots.confine(c.name, "Script file"), c.inside);
        }
    }
    EXPECT_THROW(FileRoots({"relative/root"}), std::invalid_argument);
}

TEST_F(FileRootsTest, AScriptFileOutsideTheRootsIsNeverRead) {
    for (const std::string& name :
         {(outside / "shadow").string(), (root / "shadow-link").string(), std::string("../outside/shadow"),
          (root / "sub" / ".." / ".." / "outside" / "shadow").string()}) {
        SCOPED_TRACE(name);
        const std::string message = messageOf([&] { loadTaskScriptFile(name); });
        EXPECT_NE(message.find("lies outside the folders that tasks may use: " + root.string()), std::string::npos)
            << message;
        EXPECT_EQ(message.find("SECRET"), std::string::npos) << message;
    }
    EXPECT_EQ(loadTaskScriptFile("sub/load.sql"), "insert into T values (1, 1);\n");
}

TEST_F(FileRootsTest, AScriptOverTheSizeLimitIsRefusedPlainOrCompressed) {
    writeFile(root / "big.sql", std::string(1001, ';'));
    writeFile(root / "fits.sql", std::string(1000, ';'));
    const std::string bomb(100000, ';');
    uLongf size = compressBound(bomb.size());
    std::string packed(size, '\0');
    compress2(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(bomb.data()),
              bomb.size(), 9);
    packed.resize(size);
    ASSERT_LT(packed.size(), 1000u);
    writeFile(root / "bomb.zql", packed);

    EXPECT_EQ(loadTaskScriptFile("fits.sql").size(), 1000u);
    for (const char* name : {"big.sql", "bomb.zql"}) {
        const std::string message = messageOf([&] { loadTaskScriptFile(name); });
        EXPECT_EQ(message.find(std::string("Script file ") + name + " cannot be read: "), 0u) << message;
        EXPECT_NE(message.find("the script size limit of 1000 bytes (MaxScriptSize in section [Files] of Tavrix.ini)"),
                  std::string::npos)
            << message;
    }
}

TEST_F(FileRootsTest, NoFolderOutsideTheRootsIsCreatedForFetchedOrFinishedFiles) {
    const fs::path target = outside / "cron.d";
    // The check comes before any connection: nothing listens on this port.
    FtpFetcher fetcher("ftp://127.0.0.1:9/payload");
    for (const fs::path& folder : {target, root / "out-link" / "cron.d", root / ".." / "outside" / "cron.d"}) {
        SCOPED_TRACE(folder);
        EXPECT_THROW(fetcher.fetchFile(folder.string()), OutsideFileRootsError);
        EXPECT_THROW(FtpFetcher("ftp://127.0.0.1:9/in/").fetchAll(folder.string(), RemoteFileOrder::ByName),
                     OutsideFileRootsError);
        EXPECT_THROW(FtpFetcher::moveFinishedFile((root / "sub" / "load.sql").string(), folder.string()),
                     OutsideFileRootsError);
        EXPECT_FALSE(fs::exists(target));
    }
    // Nor is a file from outside moved in.
    EXPECT_THROW(FtpFetcher::moveFinishedFile((outside / "shadow").string(), (root / "done").string()),
                 OutsideFileRootsError);
    EXPECT_TRUE(fs::exists(outside / "shadow"));

    const std::string moved = FtpFetcher::moveFinishedFile((root / "sub" / "load.sql").string(), "done");
    EXPECT_EQ(moved, (root / "done" / "load.sql").string());
}

TEST(ServiceSettings, SectionFilesOfTavrixIni) {
    const fs::path program = "/opt/tavrix";
    struct Case {
        std::string text;
        std::vector<fs::path> roots;
        size_t maxScriptSize;
    } cases[] = {
        {"", {"/opt/tavrix/files"}, size_t{64} << 20},
        {"[Files]\nRoot_0=/srv/loads\nRoot_1=incoming/\nRoot_3=/skipped\nMaxScriptSize=512K\n",
         {"/srv/loads", "/opt/tavrix/incoming/"}, 512 * 1024},
        {"[Files]\nRoot_0=\nRoot_1=/skipped\nMaxScriptSize=  1g \n", {"/opt/tavrix/files"}, size_t{1} << 30},
        {"[Files]\nRoot_0=/a/../b\nMaxScriptSize=100\n", {"/b"}, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const ServiceSettings settings = ServiceSettings::read(IniFile::fromText(c.text), program);
        EXPECT_EQ(settings.fileRoots.roots(), c.roots);
        EXPECT_EQ(settings.maxScriptSize, c.maxScriptSize);
    }
    for (const char* size : {"0", "64MB", "-1", "1.5M", "M", "99999999999999999999"}) {
        SCOPED_TRACE(size);
        const std::string text = std::string("[Files]\nMaxScriptSize=") + size + "\n";
        EXPECT_THROW(ServiceSettings::read(IniFile::fromText(text), program), ConfigError);
    }
    EXPECT_EQ(messageOf([&] { ServiceSettings::read(IniFile::fromText("[Files]\nMaxScriptSize=64MB\n"), program); }),
              "Tavrix.ini, section [Files]: MaxScriptSize=64MB is not a size: write a whole number of bytes, or of "
              "KB, MB or GB as 512K, 64M, 1G");
}

}  // namespace
}  // namespace tavrix
