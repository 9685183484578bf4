// The file roots that bound the names tasks give, and the service settings
// of sections [Files], [Mail] and [Server]; needs nothing.
#include "service/file_roots.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "common/errors.h"
#include "config/ini_file.h"
#include "service/ftp_fetcher.h"
#include "service/script_runner.h"
#include "service/service_log.h"
#include "service/service_settings.h"
#include "tests/service/task_servers.h"

namespace tavrix {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Opens in binary mode so the content is written byte for byte, and any existing file is
// truncated. Write errors are not reported.
void writeFile(const fs::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

// Returns what() of any std::exception that the action throws, or "(no error)" if it returns
// normally, so comparing against an expected message fails visibly when nothing was thrown.
// Exceptions not derived from std::exception still propagate.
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
    // Layout: root/sub/load.sql is the only readable script, outside/shadow is the file that must
    // never be read, and three links inside root point to the outside file, the outside folder and
    // back into root/sub.
    FileRootsTest() {
        fs::create_directories(root / "sub");
        fs::create_directories(outside);
        writeFile(root / "sub" / "load.sql", "insert into T values (1, 1);\n");
        writeFile(outside / "shadow", "root:$6$SECRET-HASH:19000:0:99999:7:::\n");
        fs::create_symlink(outside / "shadow", root / "shadow-link");
        fs::create_symlink(outside, root / "out-link");
        // This link stays inside the root, yet the cases below still expect any name through it to
        // be refused.
        fs::create_symlink(root / "sub", root / "sub-link");
    }

    TempDir dir;
    // weakly_canonical removes links from the temporary folder's own path, so the links planted
    // below are the only ones a name can meet beneath the root.
    fs::path root = fs::weakly_canonical(dir.path()) / "root";
    fs::path outside = fs::weakly_canonical(dir.path()) / "outside";
    // The 1000-byte script limit set here is the boundary that the size test checks: 1000 bytes
    // fit, 1001 do not.
    ScopedServiceSettings settings{{FileRoots({root}), 1000}};
};

TEST_F(FileRootsTest, NamesArePlacedInARootAndNoLinkBelowItIsFollowed) {
    // The second root keeps its trailing slash, and the refusal message is expected to list the
    // roots exactly as given, in this order.
    const FileRoots roots({root, outside / "other-root/"});
    struct Case {
        std::string name;
        fs::path inside;  // empty: outside every root
    } cases[] = {
        {(root / "sub" / "load.sql").string(), root / "sub" / "load.sql"},
        {"sub/load.sql", root / "sub" / "load.sql"},                    // relative: in the first root
        {(root / "sub-link" / "load.sql").string(), {}},                // a link, even one that stays inside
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
    // An empty expected path marks a name to refuse. Otherwise confine must return the path given
    // in the case, with a relative name placed in the first root, so "sub/load.sql" becomes
    // root/sub/load.sql.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.inside.empty()) {
            const std::string message = messageOf([&] { roots.confine(c.name, "Script file"); });
            // find(...) == 0 means the message starts with the label passed to confine, followed
            // by the name as written.
            EXPECT_EQ(message.find("Script file " + c.name), 0u) << message;
            // The roots are joined with ", " in the order given to the constructor.
            EXPECT_NE(message.find("lies outside the folders that tasks may use: " + root.string() + ", " +
                                   (outside / "other-root/").string()),
                      std::string::npos)
                << message;
            // The refusal must have the specific type OutsideFileRootsError, not just any
            // exception.
            EXPECT_THROW(roots.confine(c.name, "Script file"), OutsideFileRootsError);
        } else {
            EXPECT_EQ(roots.confine(c.name, "Script file"), c.inside);
        }
    }
    // A root itself may be a link, and names may use the folder it leads to.
    fs::create_symlink(root, dir.path() / "root-link");
    // Through a linked root, relative names and names under the real folder both come back spelled
    // through the link. For example, root/sub/load.sql maps to root-link/sub/load.sql.
    const FileRoots linked({dir.path() / "root-link"});
    EXPECT_EQ(linked.confine("sub/load.sql", "Script file"), dir.path() / "root-link" / "sub" / "load.sql");
    EXPECT_EQ(linked.confine((root / "sub" / "load.sql").string(), "Script file"),
              dir.path() / "root-link" / "sub" / "load.sql");
    // A root must be absolute: a relative one fails at construction with std::invalid_argument.
    EXPECT_THROW(FileRoots({"relative/root"}), std::invalid_argument);
}

TEST_F(FileRootsTest, AScriptFileOutsideTheRootsIsNeverRead) {
    // Four ways to reach outside/shadow: directly, through a file link, through a relative "..",
    // and through an absolute path with "..".
    for (const std::string& name :
         {(outside / "shadow").string(), (root / "shadow-link").string(), std::string("../outside/shadow"),
          (root / "sub" / ".." / ".." / "outside" / "shadow").string()}) {
        SCOPED_TRACE(name);
        const std::string message = messageOf([&] { loadTaskScriptFile(name); });
        EXPECT_NE(message.find("lies outside the folders that tasks may use: " + root.string()), std::string::npos)
            << message;
        // The refusal text must carry nothing of the file's contents.
        EXPECT_EQ(message.find("SECRET"), std::string::npos) << message;
    }
    EXPECT_EQ(loadTaskScriptFile("sub/load.sql"), "insert into T values (1, 1);\n");
}

// What a File task names is opened, then checked: a second name of a file
// from elsewhere, or something that is no regular file, is refused, a FIFO
// at once rather than after a wait for a writer.
TEST_F(FileRootsTest, OnlyARegularFileWithOneNameIsRead) {
    // ::link adds a second name inside the root for the outside file, so its link count becomes 2.
    ASSERT_EQ(::link((outside / "shadow").c_str(), (root / "hard.sql").c_str()), 0);
    // Opening a FIFO for reading blocks until a writer appears unless the open is non-blocking, so
    // a loader that opened it plainly would hang.
    ASSERT_EQ(::mkfifo((root / "pipe.sql").c_str(), 0600), 0);
    const struct {
        const char* name;
        std::string message;
    } cases[] = {
        {"hard.sql", "Script file hard.sql has more than one name (a hard link), and is not used"},
        {"pipe.sql", "Script file pipe.sql is a FIFO, not a regular file"},
        {"sub", "Script file sub is a folder, not a file"},
        {"missing.sql", "Script file missing.sql not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The load runs on its own thread so that a blocking open costs at most five seconds
        // instead of hanging the test.
        auto loading =
            std::async(std::launch::async, [&] { return messageOf([&] { loadTaskScriptFile(c.name); }); });
        if (loading.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
            ADD_FAILURE() << "still waiting in open()";
            // A non-blocking open for writing succeeds here because a reader is waiting, and that
            // wakes the reader stuck in open().
            const int writer = ::open((root / "pipe.sql").c_str(), O_WRONLY | O_NONBLOCK);  // lets it go
            loading.wait();
            ::close(writer);
            continue;
        }
        const std::string message = loading.get();
        EXPECT_EQ(message.find(c.message), 0u) << message;
        EXPECT_EQ(message.find("SECRET"), std::string::npos) << message;
    }
    // A finished file with a second name is not moved either.
    EXPECT_THROW(FtpFetcher::moveFinishedFile((root / "hard.sql").string(), "done"), std::runtime_error);
    EXPECT_TRUE(fs::exists(root / "hard.sql"));
}

// A folder and a file below the root flip between real ones and links that
// lead outside while names through them are read and written, many times
// over: nothing outside is ever read, and nothing lands there. Both ways of
// opening beneath a root are tried.
TEST_F(FileRootsTest, LinksSwappedInWhileTasksRunLeadNowhere) {
    // These are the targets the links point to. Their content is marked SECRET so that any leak
    // into a result or message is detectable.
    fs::create_directories(outside / "flip");
    writeFile(outside / "flip" / "load.sql", "SECRET outside;\n");
    writeFile(outside / "load.sql", "SECRET outside;\n");
    const std::string inside = "insert into T values (2, 2);\n";
    // The trace labels show false as openat2 and true as the step-by-step open. forceStepwiseOpen
    // sets global state, which is reset after the loop.
    for (const bool stepwise : {false, true}) {
        SCOPED_TRACE(stepwise ? "one step at a time" : "openat2");
        FileRoots::forceStepwiseOpen(stepwise);
        std::atomic<bool> stop{false};
        // The attacker: root/flip is a folder with a script, then a link to
        // outside/flip; root/file.sql a script, then a link to outside/load.sql.
        std::thread flipper([&] {
            // Each pass removes both names, then recreates them either as real entries or as links
            // outside. At any moment a name may be missing, real or a link. The error_code
            // overloads keep races from throwing on this thread.
            const fs::path folder = root / "flip", file = root / "file.sql";
            for (bool asLink = false; !stop; asLink = !asLink) {
                std::error_code ec;
                fs::remove_all(folder, ec);
                fs::remove(file, ec);
                if (asLink) {
                    fs::create_symlink(outside / "flip", folder, ec);
                    fs::create_symlink(outside / "load.sql", file, ec);
                } else {
                    fs::create_directory(folder, ec);
                    writeFile(folder / "load.sql", inside);
                    writeFile(file, inside);
                }
            }
        });
        // Both counts must end above zero, so the run cannot pass merely by refusing every name.
        int read = 0, moved = 0;
        for (int run = 0; run < 1500; ++run) {
            for (const char* name : {"flip/load.sql", "file.sql"}) {
                try {
                    // A read that succeeds must return the inside content. A read that fails is
                    // allowed, but its message must carry no SECRET.
                    EXPECT_EQ(loadTaskScriptFile(name), inside);
                    ++read;
                } catch (const std::exception& e) {
                    EXPECT_EQ(std::string(e.what()).find("SECRET"), std::string::npos) << e.what();
                }
            }
            // Recreated every run because a successful move takes the file away.
            writeFile(root / "sub" / "done.sql", inside);
            try {
                // The relative target "flip/done" passes through the folder that keeps flipping,
                // so a move that followed the link would land in outside/flip.
                FtpFetcher::moveFinishedFile((root / "sub" / "done.sql").string(), "flip/done");
                ++moved;
            } catch (const std::exception&) {
            }
        }
        // The flipper is stopped and joined before the listing, so outside no longer changes while
        // it is read.
        stop = true;
        flipper.join();
        EXPECT_GT(read, 0);
        EXPECT_GT(moved, 0);
        std::vector<fs::path> outsideFiles;
        // The listing must equal exactly the four entries that existed before. Any extra entry,
        // such as outside/flip/done, means something was written outside. It is sorted because the
        // iterator's order is unspecified.
        for (const auto& entry : fs::recursive_directory_iterator(outside))
            outsideFiles.push_back(entry.path());
        std::sort(outsideFiles.begin(), outsideFiles.end());
        EXPECT_EQ(outsideFiles, (std::vector<fs::path>{outside / "flip", outside / "flip" / "load.sql",
                                                       outside / "load.sql", outside / "shadow"}))
            << "something was written outside";
    }
    // Puts the global open mode back for the tests that follow.
    FileRoots::forceStepwiseOpen(false);
}

TEST_F(FileRootsTest, AScriptOverTheSizeLimitIsRefusedPlainOrCompressed) {
    // These two files sit on each side of the 1000-byte limit.
    writeFile(root / "big.sql", std::string(1001, ';'));
    writeFile(root / "fits.sql", std::string(1000, ';'));
    // 100000 bytes of ';' compress at level 9 to under 1000 bytes (asserted below), so only the
    // decompressed size goes over the limit.
    const std::string bomb(100000, ';');
    // compressBound gives the worst-case size. compress2 then stores the actual size in size, and
    // resize trims the buffer to it.
    uLongf size = compressBound(bomb.size());
    std::string packed(size, '\0');
    compress2(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(bomb.data()),
              bomb.size(), 9);
    packed.resize(size);
    ASSERT_LT(packed.size(), 1000u);
    // Stored under .zql, which the test expects to be decompressed, so this file checks the limit
    // on the unpacked size.
    writeFile(root / "bomb.zql", packed);

    EXPECT_EQ(loadTaskScriptFile("fits.sql").size(), 1000u);
    for (const char* name : {"big.sql", "bomb.zql"}) {
        const std::string message = messageOf([&] { loadTaskScriptFile(name); });
        // Both files are expected to fail with the same prefix, followed by a text that names the
        // limit and where it is set.
        EXPECT_EQ(message.find(std::string("Script file ") + name + " cannot be read: "), 0u) << message;
        EXPECT_NE(message.find("the script size limit of 1000 bytes (MaxScriptSize in section [Files] of Tavrix.ini)"),
                  std::string::npos)
            << message;
    }
}

TEST_F(FileRootsTest, NoFolderOutsideTheRootsIsCreatedForFetchedOrFinishedFiles) {
    // A folder outside the roots whose appearance would mean something created it.
    const fs::path target = outside / "cron.d";
    // The check comes before any connection: nothing listens on this port.
    FtpFetcher fetcher("ftp://127.0.0.1:9/payload");
    // Three spellings of the same outside folder: direct, through the folder link, and through
    // "..".
    for (const fs::path& folder : {target, root / "out-link" / "cron.d", root / ".." / "outside" / "cron.d"}) {
        SCOPED_TRACE(folder);
        // Fetching one file, fetching all files, and moving a finished file must all be refused
        // with OutsideFileRootsError before anything is created.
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

    // The relative target "done" is placed in the first root and created there, and the moved file
    // keeps its name.
    const std::string moved = FtpFetcher::moveFinishedFile((root / "sub" / "load.sql").string(), "done");
    EXPECT_EQ(moved, (root / "done" / "load.sql").string());
}

TEST(ServiceSettings, SectionFilesOfTavrixIni) {
    // Relative roots and the default root are resolved against this folder.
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
    // With no settings the defaults are program/files and 64 MiB (64 << 20). Roots are read from
    // Root_0 in order up to the first missing or empty key, so Root_3 is skipped after a missing
    // Root_2. Sizes take K, M or G in either case with spaces trimmed, so 1g is 1 << 30. "/a/../b"
    // is normalised to "/b".
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const ServiceSettings settings = ServiceSettings::read(IniFile::fromText(c.text), program);
        EXPECT_EQ(settings.fileRoots.roots(), c.roots);
        EXPECT_EQ(settings.maxScriptSize, c.maxScriptSize);
    }
    // Rejected: zero, a two-letter suffix, a negative value, a fraction, a bare suffix, and a
    // number too large to store.
    for (const char* size : {"0", "64MB", "-1", "1.5M", "M", "99999999999999999999"}) {
        SCOPED_TRACE(size);
        const std::string text = std::string("[Files]\nMaxScriptSize=") + size + "\n";
        EXPECT_THROW(ServiceSettings::read(IniFile::fromText(text), program), ConfigError);
    }
    // The bounds of fetches and backups, and plain SMTP for a local relay.
    const struct {
        const char* text;
        int maxFetchFiles, keepBackups;
        bool allowPlainSmtp;
    } counts[] = {
        {"", 100, 7, false},
        {"[Files]\nMaxFetchFiles=20\nKeepBackups= 3 \n[Mail]\nSMTP_ALLOW_PLAIN=1\n", 20, 3, true},
        {"[Files]\nKeepBackups=1\n[Mail]\nSMTP_ALLOW_PLAIN=0\n", 100, 1, false},
    };
    // Without settings the defaults are 100 files per fetch, 7 backups kept, and no plain SMTP.
    // Values are trimmed, and SMTP_ALLOW_PLAIN takes 1 or 0.
    for (const auto& c : counts) {
        SCOPED_TRACE(c.text);
        const ServiceSettings settings = ServiceSettings::read(IniFile::fromText(c.text), program);
        EXPECT_EQ(settings.maxFetchFiles, c.maxFetchFiles);
        EXPECT_EQ(settings.keepBackups, c.keepBackups);
        EXPECT_EQ(settings.allowPlainSmtp, c.allowPlainSmtp);
    }
    // Rejected: a zero fetch count, a negative count, trailing characters, a fetch count that is
    // too large, and a flag other than 0 or 1.
    for (const char* text :
         {"[Files]\nMaxFetchFiles=0\n", "[Files]\nKeepBackups=-1\n", "[Files]\nKeepBackups=7x\n",
          "[Files]\nMaxFetchFiles=99999999\n", "[Mail]\nSMTP_ALLOW_PLAIN=maybe\n"}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(ServiceSettings::read(IniFile::fromText(text), program), ConfigError);
    }
    // The message names the file, the section, the key with its value, and the accepted range from
    // 1 to 1000000.
    EXPECT_EQ(
        messageOf([&] { ServiceSettings::read(IniFile::fromText("[Files]\nKeepBackups=0\n"), program); }),
        "Tavrix.ini, section [Files]: KeepBackups=0 is not a count: write a whole number from 1 to 1000000");
    EXPECT_EQ(messageOf([&] { ServiceSettings::read(IniFile::fromText("[Files]\nMaxScriptSize=64MB\n"), program); }),
              "Tavrix.ini, section [Files]: MaxScriptSize=64MB is not a size: write a whole number of bytes, or of "
              "KB, MB or GB as 512K, 64M, 1G");
}

// An unusable bound of runs at once is logged once, when read, and the
// default taken; it stops nothing.
TEST(ServiceSettings, MaxParallelRunsOfSectionServer) {
    const TempDir dir;
    const std::string logFile = dir.str() + "/TavrixLog.txt";
    // The settings reader logs to this file, so each case can count the lines it wrote.
    setLogFileName(logFile);
    const struct {
        const char* value;  // nullptr: no key
        int runs;
        bool logged;
    } cases[] = {
        {nullptr, 64, false}, {"", 64, false},           {"1", 1, false},    {" 200 ", 200, false},
        {"0", 64, true},      {"-5", 64, true},          {"many", 64, true}, {"12x", 64, true},
        {"2.5", 64, true},    {"99999999999", 64, true},
    };
    // The log is removed before each case, so the lines read afterwards come only from this case's
    // read.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "no key");
        fs::remove(logFile);
        // A null value means no [Server] section at all. Both that and an empty value give 64
        // without a log line.
        const std::string text = c.value ? std::string("[Server]\nMaxParallelRuns=") + c.value + "\n" : "";
        // Surrounding spaces are trimmed, so " 200 " gives 200. Zero, negative, non-numeric,
        // fractional and overflowing values all fall back to 64.
        EXPECT_EQ(ServiceSettings::read(IniFile::fromText(text), "/opt/tavrix").maxParallelRuns, c.runs);
        std::ifstream log(logFile);
        std::vector<std::string> lines;
        for (std::string line; std::getline(log, line);) lines.push_back(line);
        if (!c.logged) {
            EXPECT_TRUE(lines.empty());
            continue;
        }
        // One line per read, which shows the bad value is reported once, when it is read.
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find(" - MaxParallelRuns=" + trimmed(c.value) +
                                " in section [Server] is not a whole number of 1 or more; 64 is used"),
                  std::string::npos)
            << lines[0];
    }
    // defaults() gives the same 64 without reading any settings.
    EXPECT_EQ(ServiceSettings::defaults("/opt/tavrix").maxParallelRuns, 64);
    setLogFileName("");
}

}  // namespace
}  // namespace tavrix
