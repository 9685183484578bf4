#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tavrix {

// An input/output failure while reading a script file, or a script larger
// than its caller allows.
class ScriptFileError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The largest script text loaded unless the caller says otherwise: a script
// file, or what a compressed one inflates to.
inline constexpr size_t kDefaultScriptSizeLimit = size_t{64} * 1024 * 1024;

// The script text of a file, byte for byte. A file starting with 0x78 0xDA is
// a zlib stream and is inflated; any other file is the text itself.
// Throws ScriptFileError ("File <name> not found", "Read beyond end of file"
// for fewer than two bytes, an open or read failure, or a file or inflated
// text of more than sizeLimit bytes) and std::runtime_error for a damaged or
// truncated stream.
//
// Memory: never more than the file's bytes and the text, each at most
// sizeLimit bytes. An over-size file is refused before it is read; a stream
// is inflated once into a small buffer only to learn its size, and a second
// time into a text of exactly that size, so a stream that inflates beyond
// the limit is refused without holding any of its text.
std::string loadScriptFile(const std::string& fileName, size_t sizeLimit = kDefaultScriptSizeLimit);

// The script text of a file's bytes: the decoding half of loadScriptFile,
// with its errors. `fileName` serves the messages only.
std::string decodeScriptBytes(std::string_view bytes, const std::string& fileName,
                              size_t sizeLimit = kDefaultScriptSizeLimit);

}  // namespace tavrix
