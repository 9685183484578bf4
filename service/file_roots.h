#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/unique_fd.h"

namespace tavrix {

// A file or folder name of a task that lies outside every file root, or that
// goes through a symbolic link.
class OutsideFileRootsError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A folder opened beneath a file root.
struct OpenedFolder {
    UniqueFd fd;
    std::filesystem::path path;  // for messages and for those that need a name (the backup server)
};

// A regular file with one name, opened for reading beneath a file root,
// with the folder that holds it.
struct OpenedFile {
    UniqueFd fd;
    std::filesystem::path path;
    OpenedFolder folder;
    std::string name;  // within folder
    struct stat status {};
};

// The folders within which the file and folder names that tasks give are
// used: the script file of a File task, the folders that fetched files go
// to, the folder of a backup. Anyone who may change a task row names these
// paths, and the service acts on them with its own rights; the roots, which
// only the administrator sets, bound what that can reach.
//
// A name is placed first, by its text alone: a relative name is taken within
// the first root, "." and ".." steps are taken, and an absolute name must
// then begin with a root (as written, or as its links resolve: the roots are
// the administrator's and may be links). The part below the root is then
// opened beneath the root's open folder, never by its path: with openat2
// and RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS where the kernel has it, else one
// step at a time with O_NOFOLLOW. A symbolic link anywhere below a root is
// refused, so a link swapped in while a task runs leads nowhere; what is
// opened is what is then checked and used.
class FileRoots {
  public:
    // roots: absolute folders, the first one being where relative names go.
    explicit FileRoots(std::vector<std::filesystem::path> roots);

    const std::vector<std::filesystem::path>& roots() const { return roots_; }

    // The path of name within a root, with no symbolic link along its
    // existing part (it need not exist). Throws OutsideFileRootsError when it
    // lies outside every root or goes through a link, with a message that
    // starts with what (for example "Script file") and the name as given and
    // lists the roots; and std::runtime_error for an empty name or a part
    // that cannot be looked at. A check ahead of the work: what is used is
    // opened with openFolder or openFile.
    std::filesystem::path confine(const std::string& name, std::string_view what) const;

    // The folder name, opened (O_PATH) beneath its root; with create, the
    // missing folders on the way are made (mode 0750 before the umask).
    // Throws as confine, and std::runtime_error when it is missing or not a
    // folder or cannot be made.
    OpenedFolder openFolder(const std::string& name, std::string_view what, bool create = false) const;

    // The regular file name, opened for reading beneath its root. It is
    // opened without waiting (a FIFO or device fails at once, and is then
    // refused as not a regular file), and refused when it has more than one
    // name: a hard link makes a file from elsewhere look as if it were here.
    OpenedFile openFile(const std::string& name, std::string_view what) const;

    // The roots as the messages show them: "/a, /b".
    std::string listed() const;

    // Tests: open one step at a time even where openat2 is there.
    static void forceStepwiseOpen(bool stepwise);

  private:
    struct Placed {
        std::filesystem::path root;      // as written
        std::filesystem::path relative;  // "" for the root itself
    };
    Placed place(const std::string& name, std::string_view what) const;
    OpenedFolder openPlaced(const Placed& placed, const std::string& name, std::string_view what,
                            bool create) const;
    [[noreturn]] void refuseOutside(const std::string& name, std::string_view what,
                                    const std::filesystem::path& target) const;

    std::vector<std::filesystem::path> roots_;
};

// Why a file or folder that tasks use is refused.
std::string notRegularFileReason(const struct stat& status);

}  // namespace tavrix
