/*
 * Confines the file and folder names that tasks give to roots set by the administrator, in two
 * phases. place works on text alone, choosing the first root that the normalized name lies within
 * and the part below it. The opens then start from a descriptor of that root and walk that part
 * with openat2 beneath-resolution, or step by step with O_NOFOLLOW. confine only looks for a link
 * to name in a message, and every failure is thrown; the stepwise switch is process-wide.
 */
#include "service/file_roots.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

namespace tavrix {

namespace fs = std::filesystem;

namespace {

constexpr int kFolderFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
// O_NONBLOCK makes opening a FIFO return at once instead of waiting for a writer; O_NOCTTY keeps a
// terminal from becoming the controlling one.
constexpr int kReadFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
constexpr mode_t kNewFolderMode = 0750;

// Once an openat2 attempt fails with ENOSYS or EPERM this stays true, so later opens go straight
// to the stepwise walk.
std::atomic<bool> stepwiseOnly{false};  // openat2 missing, or a test asked for the steps

// Whether path is root or lies below it; both written without "." and "..".
bool within(const fs::path& path, const fs::path& root) {
    auto p = path.begin();
    // A root "/srv/a/" iterates "/", "srv", "a", "", and the final empty element ends the loop;
    // "/srv/ab" fails on "ab" != "a", and "/srv" runs out first.
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (r->empty() && std::next(r) == root.end()) break;  // a root written with a final "/"
        if (p == path.end() || *p != *r) return false;
    }
    return true;
}

// The part of path below root (within(path, root)); "" for the root itself.
fs::path below(const fs::path& path, const fs::path& root) {
    fs::path relative;
    auto p = path.begin();
    // Skips as many elements of path as root has, ignoring root's trailing empty one, then keeps
    // the rest without empty elements: "/srv/a/x/y/" below "/srv/a" is "x/y".
    for (auto r = root.begin(); r != root.end() && p != path.end(); ++r, ++p) {
        if (r->empty() && std::next(r) == root.end()) break;
    }
    for (; p != path.end(); ++p)
        if (!p->empty()) relative /= *p;
    return relative;
}

// root/relative without "." and ".." and without a final "/".
fs::path joined(const fs::path& root, const fs::path& relative) {
    fs::path path = (relative.empty() ? root : root / relative).lexically_normal();
    if (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
    return path;
}

std::string errorText(int error) {
    return std::strerror(error);
}

// One step below folder, never through a link.
int openStep(int folder, const fs::path& step, int flags) {
    // These are refused with EXDEV, the error that openat2 reports for an escape from
    // RESOLVE_BENEATH, so the failure reads like an escape from the root.
    if (step == ".." || step == ".") {
        errno = EXDEV;
        return -1;
    }
    int fd;
    do fd = ::openat(folder, step.c_str(), flags | O_NOFOLLOW);
    while (fd < 0 && errno == EINTR);
    return fd;
}

int openStepwise(int root, const fs::path& relative, int flags) {
    // A duplicate, so resetting current along the walk never closes the caller's root.
    UniqueFd current(::fcntl(root, F_DUPFD_CLOEXEC, 0));
    if (!current.open()) return -1;
    for (auto step = relative.begin(); step != relative.end(); ++step) {
        const bool last = std::next(step) == relative.end();
        const int fd = openStep(current.get(), *step, last ? flags : kFolderFlags);
        if (fd < 0) return -1;
        current.reset(fd);
    }
    // current closes its descriptor on return, so the caller gets a duplicate of it.
    return ::fcntl(current.get(), F_DUPFD_CLOEXEC, 0);
}

// relative (no "..") opened beneath the folder root, refusing every link.
int openBeneath(int root, const fs::path& relative, int flags) {
    if (relative.empty()) return ::fcntl(root, F_DUPFD_CLOEXEC, 0);
    if (!stepwiseOnly.load()) {
        open_how how{};
        how.flags = static_cast<uint64_t>(flags);
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
        long fd;
        do fd = ::syscall(SYS_openat2, root, relative.c_str(), &how, sizeof how);
        while (fd < 0 && errno == EINTR);
        // Only ENOSYS and EPERM fall back; any other failure, including a link (ELOOP) or an
        // escape (EXDEV), is returned as is and never retried stepwise.
        if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) return static_cast<int>(fd);
        stepwiseOnly = true;  // a kernel or a system call filter without openat2
    }
    return openStepwise(root, relative, flags);
}

UniqueFd openRoot(const fs::path& root, bool create) {
    // The roots are the administrator's: their links are followed.
    UniqueFd fd(::open(root.c_str(), kFolderFlags));
    // Only a missing root is created, and only with create; an error from create_directories is
    // ignored, and the second open's errno reports the outcome.
    if (!fd.open() && errno == ENOENT && create) {
        std::error_code ec;
        fs::create_directories(root, ec);
        fd.reset(::open(root.c_str(), kFolderFlags));
    }
    return fd;
}

// The first symbolic link along relative below root, or "" when there is
// none in its existing part.
fs::path firstLink(int root, const fs::path& relative) {
    UniqueFd current(::fcntl(root, F_DUPFD_CLOEXEC, 0));
    fs::path walked;
    for (const fs::path& step : relative) {
        walked /= step;
        struct stat status {};
        // A part that is missing or cannot be looked at ends the search with "", as does a part
        // after a folder that failed to open.
        if (!current.open() || ::fstatat(current.get(), step.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
            return {};
        if (S_ISLNK(status.st_mode)) return walked;
        if (!S_ISDIR(status.st_mode)) return {};
        current.reset(openStep(current.get(), step, kFolderFlags));
    }
    return {};
}

}  // namespace

std::string notRegularFileReason(const struct stat& status) {
    // Checked in order, so each kind gets its own reason; the link count is read only for a
    // regular file, and "" means the file may be used.
    if (S_ISDIR(status.st_mode)) return "is a folder, not a file";
    if (S_ISFIFO(status.st_mode)) return "is a FIFO, not a regular file";
    if (S_ISCHR(status.st_mode) || S_ISBLK(status.st_mode)) return "is a device, not a regular file";
    if (S_ISSOCK(status.st_mode)) return "is a socket, not a regular file";
    if (S_ISLNK(status.st_mode)) return "is a symbolic link, which tasks may not use";
    if (!S_ISREG(status.st_mode)) return "is not a regular file";
    if (status.st_nlink > 1)
        return "has more than one name (a hard link), and is not used: a hard link can make a file from "
               "outside the folders that tasks may use appear inside them";
    return "";
}

FileRoots::FileRoots(std::vector<fs::path> roots) : roots_(std::move(roots)) {
    for (const fs::path& root : roots_) {
        // place joins relative names onto the first root and refuses any target that stays
        // relative, so each root must be absolute.
        if (!root.is_absolute())
            throw std::invalid_argument("A file root must be an absolute path: " + root.string());
    }
}

void FileRoots::forceStepwiseOpen(bool stepwise) {
    stepwiseOnly = stepwise;
}

std::string FileRoots::listed() const {
    if (roots_.empty()) return "(none)";
    std::string text;
    for (const fs::path& root : roots_) text += (text.empty() ? "" : ", ") + root.string();
    return text;
}

void FileRoots::refuseOutside(const std::string& name, std::string_view what, const fs::path& target) const {
    std::string message = std::string(what) + " " + name;
    if (target != fs::path(name)) message += " (" + target.string() + ")";
    throw OutsideFileRootsError(message + " lies outside the folders that tasks may use: " + listed() +
                                " (the Root_<n> keys of section [Files] in Tavrix.ini)");
}

FileRoots::Placed FileRoots::place(const std::string& name, std::string_view what) const {
    if (name.empty()) throw std::runtime_error(std::string(what) + ": no name given");
    if (name.find('\0') != std::string::npos)
        throw std::runtime_error(std::string(what) + " " + name + ": the name holds a NUL byte");
    fs::path path(name);
    if (path.is_relative() && !roots_.empty()) path = roots_.front() / path;
    // ".." is resolved in the text before any check: "/srv/a/../b" becomes "/srv/b", which must
    // then lie within a root itself.
    const fs::path target = path.lexically_normal();
    if (target.is_relative()) refuseOutside(name, what, target);
    for (const fs::path& root : roots_) {
        const fs::path written = root.lexically_normal();
        if (within(target, written)) return {root, below(target, written)};
        std::error_code ec;
        // Resolves the root's own links: with /data linking to /mnt/data, "/mnt/data/x" is placed
        // as root "/data" and "x"; a root that cannot be resolved is skipped for this form.
        const fs::path resolved = fs::weakly_canonical(root, ec);
        if (!ec && within(target, resolved)) return {root, below(target, resolved)};
    }
    refuseOutside(name, what, target);
}

fs::path FileRoots::confine(const std::string& name, std::string_view what) const {
    const Placed placed = place(name, what);
    // The root is not created here; when it cannot be opened, the link search is skipped and only
    // the path is returned.
    const UniqueFd root = openRoot(placed.root, false);
    if (root.open()) {
        const fs::path link = firstLink(root.get(), placed.relative);
        if (!link.empty())
            throw OutsideFileRootsError(
                std::string(what) + " " + name + " goes through the symbolic link " +
                (placed.root / link).string() +
                ", and a name that does lies outside the folders that tasks may use: " + listed() +
                " (the Root_<n> keys of section [Files] in Tavrix.ini)");
    }
    return joined(placed.root, placed.relative);
}

OpenedFolder FileRoots::openFolder(const std::string& name, std::string_view what, bool create) const {
    return openPlaced(place(name, what), name, what, create);
}

OpenedFolder FileRoots::openPlaced(const Placed& placed, const std::string& name, std::string_view what,
                                   bool create) const {
    OpenedFolder folder{UniqueFd(), joined(placed.root, placed.relative)};
    const auto fail = [&](int error) -> void {
        // A link or an escape shows as one of these errors, so confine runs first and throws a
        // message naming the link; when it finds none, the messages below follow.
        if (error == ELOOP || error == ENOTDIR || error == EXDEV)
            confine(name, what);  // names a link it finds
        if (error == ENOENT) throw std::runtime_error(std::string(what) + " " + name + " not found");
        if (error == ENOTDIR) throw std::runtime_error(std::string(what) + " " + name + " is not a folder");
        std::string message =
            (create ? "Cannot create the folder " : std::string(what) + " ") + name + ": " + errorText(error);
        if (error == EROFS)
            message +=
                " (a folder outside the program's own must be listed in ReadWritePaths= of the service's "
                "unit)";
        throw std::runtime_error(message);
    };
    UniqueFd root = openRoot(placed.root, create);
    if (!root.open()) fail(errno);
    folder.fd.reset(openBeneath(root.get(), placed.relative, kFolderFlags));
    if (folder.fd.open()) return folder;
    // Only a missing part with create goes on to the stepwise creation; every other failure
    // throws.
    if (errno != ENOENT || !create) fail(errno);
    // Made one step at a time, each below the one before.
    UniqueFd current = std::move(root);
    for (const fs::path& step : placed.relative) {
        int fd = openStep(current.get(), step, kFolderFlags);
        if (fd < 0 && errno == ENOENT) {
            // EEXIST is accepted, as when another creator made the folder in between; the folder
            // is then opened again with O_NOFOLLOW, so a link put in its place fails.
            if (::mkdirat(current.get(), step.c_str(), kNewFolderMode) != 0 && errno != EEXIST) fail(errno);
            fd = openStep(current.get(), step, kFolderFlags);
        }
        if (fd < 0) fail(errno);
        current.reset(fd);
    }
    folder.fd = std::move(current);
    return folder;
}

OpenedFile FileRoots::openFile(const std::string& name, std::string_view what) const {
    const Placed placed = place(name, what);
    OpenedFile file;
    file.path = joined(placed.root, placed.relative);
    if (placed.relative.empty())
        throw std::runtime_error(std::string(what) + " " + name + " is a folder, not a file");
    file.name = placed.relative.filename().string();
    const fs::path parent = placed.relative.parent_path();
    file.folder = openPlaced({placed.root, parent}, name, what, false);
    // openStep adds O_NOFOLLOW, so a link as the file itself fails with ELOOP and is named by
    // confine.
    file.fd.reset(openStep(file.folder.fd.get(), file.name, kReadFlags));
    if (!file.fd.open()) {
        const int error = errno;
        if (error == ELOOP) confine(name, what);
        if (error == ENOENT) throw std::runtime_error(std::string(what) + " " + name + " not found");
        throw std::runtime_error(std::string(what) + " " + name + " cannot be opened: " + errorText(error));
    }
    // The status comes from the opened descriptor, so the checks apply to what was opened rather
    // than to whatever the name leads to later.
    if (::fstat(file.fd.get(), &file.status) != 0)
        throw std::runtime_error(std::string(what) + " " + name +
                                 " cannot be looked at: " + errorText(errno));
    const std::string reason = notRegularFileReason(file.status);
    if (!reason.empty()) throw std::runtime_error(std::string(what) + " " + name + " " + reason);
    return file;
}

}  // namespace tavrix
