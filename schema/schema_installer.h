#pragma once

#include <stdexcept>
#include <string>

namespace tavrix::fb {
class Database;
}

namespace tavrix {

// An input/output failure while reading a script file.
class ScriptFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Runs a schema script against a connected database, statement by statement,
// honouring the script's commits, rollbacks, pauses and conditional blocks.
// Only what the script itself commits stays: whatever follows its last COMMIT
// is rolled back, on success and on failure alike. The first failing
// statement ends the run with the database's message.
class SchemaInstaller {
public:
    SchemaInstaller() = default;

    void runScript(fb::Database& db, const std::string& fileName);

    // The script text, byte for byte. A file starting with 0x78 0xDA is a zlib
    // stream and is inflated; any other file is the text itself.
    static std::string loadScriptFile(const std::string& fileName);
};

}  // namespace tavrix
