#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include "tests/ctl/ctl_process.h"
#include "tests/ctl/json_reader.h"
#include "tests/support/firebird_fixture.h"
#include "tests/support/test_folder.h"

namespace tavrix::test {

// tavrixctl (TAVRIXCTL_PATH) with a Tavrix.ini of its own in a temporary
// folder, and a fresh database of the local server to register in it.
class CtlDatabaseFixture : public ::testing::Test {
  protected:
    explicit CtlDatabaseFixture(const std::string& folderPrefix = "tavrixctl-")
        : dir_(makeTestFolder(folderPrefix)), ini_(dir_ / "Tavrix.ini") {}
    ~CtlDatabaseFixture() override {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    // tavrixctl with --ini of the test; `input` on standard input.
    CtlResult ctl(std::vector<std::string> words, const std::string& input = "",
                  const std::map<std::string, std::string>& environment = {}) {
        words.insert(words.end(), {"--ini", ini_.string()});
        return runProgram(TAVRIXCTL_PATH, words, input, environment);
    }
    // The same, expecting success.
    std::string ok(const std::vector<std::string>& words, const std::string& input = "",
                   const std::map<std::string, std::string>& environment = {}) {
        const CtlResult result = ctl(words, input, environment);
        EXPECT_EQ(result.status, 0) << ::testing::PrintToString(words) << "\n" << result.err;
        return result.out;
    }
    ctl::JsonValue json(std::vector<std::string> words) {
        words.push_back("--json");
        return JsonReader::parse(ok(words));
    }

    void registerDatabase(const TempDatabase& db) {
        ok({"db", "add", "--server", "localhost", "--path", db.path(), "--login", FbCredentials::get().user,
            "--password-stdin"},
           FbCredentials::get().password + "\n");
    }
    void createTables() { ok({"db", "create-tables", "0"}); }

    std::filesystem::path dir_, ini_;
    TempDatabase db_;
};

}  // namespace tavrix::test
