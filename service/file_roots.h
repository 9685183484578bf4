#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tavrix {

// A file or folder name of a task that lies outside every file root.
class OutsideFileRootsError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The folders within which the file and folder names that tasks give are
// used: the script file of a File task, the folders that fetched files go
// to, the folder of a backup. Anyone who may change a task row names these
// paths, and the service acts on them with its own rights; the roots, which
// only the administrator sets, bound what that can reach.
//
// A name is resolved before it is compared: a relative name is taken within
// the first root, ".." steps are taken, and every symbolic link along the
// existing part of the path is followed (the roots are resolved the same
// way, at each check, so a root may itself be a link). A name is inside a
// root when the resolved path is the root or lies below it.
class FileRoots {
  public:
    // roots: absolute folders, the first one being where relative names go.
    explicit FileRoots(std::vector<std::filesystem::path> roots);

    const std::vector<std::filesystem::path>& roots() const { return roots_; }

    // The resolved path of name. Throws OutsideFileRootsError when it lies
    // outside every root, with a message that starts with what (for example
    // "Script file") and the name as given and lists the roots; and
    // std::runtime_error for an empty name or one that cannot be resolved.
    std::filesystem::path confine(const std::string& name, std::string_view what) const;

    // The roots as the messages show them: "/a, /b".
    std::string listed() const;

  private:
    std::vector<std::filesystem::path> roots_;
};

}  // namespace tavrix
