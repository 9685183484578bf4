// seccomp_exec FILTER... -- PROGRAM [ARGUMENTS...]
//
// Runs PROGRAM under a system-call allow-list built the way systemd builds
// one from SystemCallFilter=: each FILTER is a system call or a group
// ("@system-service"); one that begins with "~" is taken away from what the
// others allow. Groups are expanded by "systemd-analyze syscall-filter", so
// the list is the one of the systemd on this machine. Any other system call
// fails with EPERM, as with SystemCallErrorNumber=EPERM. Needs no privilege:
// it sets no_new_privs itself, as systemd does for an unprivileged service.
#include <seccomp.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

struct PipeCloser {
    void operator()(FILE* file) const { ::pclose(file); }
};

std::string trimmed(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// Adds the system calls of name (a group is expanded, nested groups too).
bool expand(const std::string& name, std::set<std::string>& calls, std::set<std::string>& seenGroups) {
    if (name.empty() || name.front() != '@') {
        calls.insert(name);
        return true;
    }
    if (!seenGroups.insert(name).second) return true;
    const std::string command = "systemd-analyze --no-pager syscall-filter '" + name + "' 2>/dev/null";
    const std::unique_ptr<FILE, PipeCloser> pipe(::popen(command.c_str(), "r"));
    if (!pipe) return false;
    bool any = false;
    char line[512];
    while (std::fgets(line, sizeof line, pipe.get())) {
        const std::string entry = trimmed(line);
        if (entry.empty() || entry.front() == '#' || entry == name) continue;
        if (!expand(entry, calls, seenGroups)) return false;
        any = true;
    }
    return any;
}

}  // namespace

int main(int argc, char** argv) {
    int separator = 1;
    while (separator < argc && std::strcmp(argv[separator], "--") != 0) ++separator;
    if (separator >= argc - 1) {
        std::fprintf(stderr, "usage: seccomp_exec FILTER... -- PROGRAM [ARGUMENTS...]\n");
        return 2;
    }
    std::set<std::string> allowed, denied, groups;
    for (int i = 1; i < separator; ++i) {
        const std::string filter = argv[i];
        const bool deny = filter.front() == '~';
        if (!expand(deny ? filter.substr(1) : filter, deny ? denied : allowed, groups)) {
            std::fprintf(stderr, "seccomp_exec: cannot expand %s (is systemd-analyze installed?)\n", filter.c_str());
            return 2;
        }
        groups.clear();
    }
    for (const std::string& call : denied) allowed.erase(call);

    const std::unique_ptr<void, void (*)(scmp_filter_ctx)> filter(seccomp_init(SCMP_ACT_ERRNO(EPERM)),
                                                                   seccomp_release);
    if (!filter) return 2;
    size_t rules = 0;
    for (const std::string& call : allowed) {
        const int number = seccomp_syscall_resolve_name(call.c_str());
        if (number == __NR_SCMP_ERROR) continue;  // not a system call of this architecture
        if (seccomp_rule_add(filter.get(), SCMP_ACT_ALLOW, number, 0) == 0) ++rules;
    }
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || seccomp_load(filter.get()) != 0) {
        std::fprintf(stderr, "seccomp_exec: cannot load the filter: %s\n", std::strerror(errno));
        return 2;
    }
    std::fprintf(stderr, "seccomp_exec: %zu system calls allowed\n", rules);
    ::execv(argv[separator + 1], argv + separator + 1);
    std::fprintf(stderr, "seccomp_exec: cannot run %s: %s\n", argv[separator + 1], std::strerror(errno));
    return 127;
}
