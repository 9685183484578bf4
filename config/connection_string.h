#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "config/config_types.h"

namespace tavrix {

// Connection strings of registered databases, composed from the server name,
// the protocol and the database path:
//
//   TCP      server:path
//   NetBEUI  \\server\path
//   SPX      server@path
//   Local    path

inline constexpr std::string_view kDecompositionErrorMessage = "Database name decomposition error";

struct ConnectionParts {
    DbProtocol protocol = DbProtocol::TCP;
    std::string server;
    std::string dbPath;
    friend bool operator==(const ConnectionParts&, const ConnectionParts&) = default;
};

// The connection string; nothing for a protocol outside the four.
std::optional<std::string> buildFullPath(std::string_view server, DbProtocol protocol,
                                         std::string_view dbPath);

// The protocol, server and path of a connection string; the first rule that
// applies decides:
//   1. it begins with two backslashes: NetBEUI, split at the next backslash;
//   2. it begins with "/": Local (an absolute path on this system);
//   3. it contains "@" and the text before it holds no ":", "/" or "\":
//      SPX, split at the "@";
//   4. it contains ":": split at the first ":"; TCP, unless the rest has no
//      further ":" and begins with a backslash ("C:\db\x.fdb"), which is a
//      local drive path: Local;
//   5. otherwise (a path or alias without a server): Local.
// Throws ConfigError with kDecompositionErrorMessage when a NetBEUI
// string has no backslash after the server name.
ConnectionParts splitFullPath(std::string_view fullPath);

}  // namespace tavrix
