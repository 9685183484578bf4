#include "config/connection_string.h"

#include "config/exceptions.h"

std::optional<std::string> BuildFullPath(std::string_view server, DBProtocol protocol,
                                         std::string_view dbPath) {
    const std::string s(server);
    const std::string path(dbPath);
    switch (protocol) {
        case DBProtocol::TCP:
            return s + ":" + path;
        case DBProtocol::NetBEUI:
            return "\\\\" + s + "\\" + path;
        case DBProtocol::SPX:
            return s + "@" + path;
        case DBProtocol::Local:
            return path;
    }
    return std::nullopt;
}

TFullPathParts SplitFullPath(std::string_view fullPath) {
    const auto local = [&] { return TFullPathParts{DBProtocol::Local, {}, std::string(fullPath)}; };

    if (fullPath.starts_with("\\\\")) {
        const std::string_view rest = fullPath.substr(2);
        const size_t slash = rest.find('\\');
        if (slash == std::string_view::npos) throw EOperationError(std::string(DecompositionErrorMessage));
        return {DBProtocol::NetBEUI, std::string(rest.substr(0, slash)), std::string(rest.substr(slash + 1))};
    }
    if (fullPath.starts_with('/')) return local();

    const size_t at = fullPath.find('@');
    if (at != std::string_view::npos &&
        fullPath.substr(0, at).find_first_of(":/\\") == std::string_view::npos)
        return {DBProtocol::SPX, std::string(fullPath.substr(0, at)), std::string(fullPath.substr(at + 1))};

    const size_t colon = fullPath.find(':');
    if (colon == std::string_view::npos) return local();
    const std::string_view rest = fullPath.substr(colon + 1);
    if (rest.find(':') == std::string_view::npos && rest.starts_with('\\')) return local();
    return {DBProtocol::TCP, std::string(fullPath.substr(0, colon)), std::string(rest)};
}
