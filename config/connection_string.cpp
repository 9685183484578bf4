/*
 * Composes a connection string from server, protocol and path, and splits one back into those
 * parts. Splitting tries the NetBEUI prefix, a leading slash, an SPX "@", and then a colon, in
 * that order, so earlier forms win over later ones.
 */
#include "config/connection_string.h"

#include "common/errors.h"

namespace tavrix {

// Server "db1" with path "C:\db\x.fdb" gives "db1:C:\db\x.fdb" for TCP, "\\db1\C:\db\x.fdb" for
// NetBEUI, "db1@C:\db\x.fdb" for SPX, and the bare path for Local.
std::optional<std::string> buildFullPath(std::string_view server, DbProtocol protocol,
                                         std::string_view dbPath) {
    const std::string s(server);
    const std::string path(dbPath);
    switch (protocol) {
        case DbProtocol::TCP:
            return s + ":" + path;
        case DbProtocol::NetBEUI:
            return "\\\\" + s + "\\" + path;
        case DbProtocol::SPX:
            return s + "@" + path;
        case DbProtocol::Local:
            return path;
    }
    // Reached for a value outside the four, such as kInvalidDbProtocol.
    return std::nullopt;
}

ConnectionParts splitFullPath(std::string_view fullPath) {
    const auto local = [&] { return ConnectionParts{DbProtocol::Local, {}, std::string(fullPath)}; };

    if (fullPath.starts_with("\\\\")) {
        const std::string_view rest = fullPath.substr(2);
        const size_t slash = rest.find('\\');
        if (slash == std::string_view::npos) throw ConfigError(std::string(kDecompositionErrorMessage));
        // "\\srv\share\x.fdb" gives server "srv" and path "share\x.fdb"; "\\srv" alone throws.
        return {DbProtocol::NetBEUI, std::string(rest.substr(0, slash)), std::string(rest.substr(slash + 1))};
    }
    // A leading slash wins even when the path later holds "@" or ":".
    if (fullPath.starts_with('/')) return local();

    const size_t at = fullPath.find('@');
    // "srv@C:\x.fdb" is SPX; in "host:/a@b" the text before "@" holds a colon, so it goes on to
    // the TCP rule.
    if (at != std::string_view::npos &&
        fullPath.substr(0, at).find_first_of(":/\\") == std::string_view::npos)
        return {DbProtocol::SPX, std::string(fullPath.substr(0, at)), std::string(fullPath.substr(at + 1))};

    const size_t colon = fullPath.find(':');
    if (colon == std::string_view::npos) return local();
    const std::string_view rest = fullPath.substr(colon + 1);
    // "C:\db\x.fdb" stays Local as a whole, but "db1:C:\db\x.fdb" has a second colon and splits as
    // TCP with server "db1".
    if (rest.find(':') == std::string_view::npos && rest.starts_with('\\')) return local();
    return {DbProtocol::TCP, std::string(fullPath.substr(0, colon)), std::string(rest)};
}

}  // namespace tavrix
