#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace tavrix::ctl {

// Runs the command that the words after the program name name and returns
// the exit status. Help goes to `out`, errors to `err` as one line
// "tavrixctl: ..." each.
int runCommandLine(const std::vector<std::string>& words, std::istream& in, std::ostream& out,
                   std::ostream& err);

}  // namespace tavrix::ctl
