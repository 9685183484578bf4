#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "config/config_types.h"

// Connection strings of registered databases, composed from the server name,
// the protocol and the database path:
//
//   TCP      server:path
//   NetBEUI  \\server\path
//   SPX      server@path
//   Local    path

inline constexpr std::string_view DecompositionErrorMessage = "Database name decomposition error";

struct TFullPathParts {
    DBProtocol Protocol = DBProtocol::TCP;
    std::string Server;
    std::string DBPath;
    friend bool operator==(const TFullPathParts&, const TFullPathParts&) = default;
};

// The connection string; nothing for a protocol outside the four.
std::optional<std::string> BuildFullPath(std::string_view server, DBProtocol protocol,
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
// Throws EOperationError with DecompositionErrorMessage when a NetBEUI
// string has no backslash after the server name.
TFullPathParts SplitFullPath(std::string_view fullPath);
