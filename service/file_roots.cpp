#include "service/file_roots.h"

#include <algorithm>

namespace tavrix {

namespace fs = std::filesystem;

namespace {

// The path with ".." taken and the links of its existing part followed.
fs::path resolved(const fs::path& path) {
    std::error_code ec;
    fs::path result = fs::weakly_canonical(path, ec);
    if (ec) throw std::runtime_error("Cannot resolve " + path.string() + ": " + ec.message());
    return result.lexically_normal();
}

// Whether path is root or lies below it; both resolved.
bool within(const fs::path& path, const fs::path& root) {
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (r->empty() && std::next(r) == root.end()) break;  // a root written with a final "/"
        if (p == path.end() || *p != *r) return false;
    }
    return true;
}

}  // namespace

FileRoots::FileRoots(std::vector<fs::path> roots) : roots_(std::move(roots)) {
    for (const fs::path& root : roots_) {
        if (!root.is_absolute())
            throw std::invalid_argument("A file root must be an absolute path: " + root.string());
    }
}

std::string FileRoots::listed() const {
    if (roots_.empty()) return "(none)";
    std::string text;
    for (const fs::path& root : roots_) text += (text.empty() ? "" : ", ") + root.string();
    return text;
}

fs::path FileRoots::confine(const std::string& name, std::string_view what) const {
    if (name.empty()) throw std::runtime_error(std::string(what) + ": no name given");
    if (name.find('\0') != std::string::npos)
        throw std::runtime_error(std::string(what) + " " + name + ": the name holds a NUL byte");
    fs::path path(name);
    if (path.is_relative() && !roots_.empty()) path = roots_.front() / path;
    const fs::path target = resolved(path);
    const bool inside =
        std::any_of(roots_.begin(), roots_.end(), [&](const fs::path& root) { return within(target, resolved(root)); });
    if (!inside) {
        std::string message = std::string(what) + " " + name;
        if (target != fs::path(name)) message += " (" + target.string() + ")";
        throw OutsideFileRootsError(message + " lies outside the folders that tasks may use: " + listed() +
                                    " (the Root_<n> keys of section [Files] in Tavrix.ini)");
    }
    return target;
}

}  // namespace tavrix
