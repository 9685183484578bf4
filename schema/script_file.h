#pragma once

#include <stdexcept>
#include <string>

namespace tavrix {

// An input/output failure while reading a script file.
class ScriptFileError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The script text of a file, byte for byte. A file starting with 0x78 0xDA is
// a zlib stream and is inflated; any other file is the text itself.
// Throws ScriptFileError ("File <name> not found", "Read beyond end of file"
// for fewer than two bytes, or an open or read failure) and
// std::runtime_error for a damaged or truncated stream.
std::string loadScriptFile(const std::string& fileName);

}  // namespace tavrix
