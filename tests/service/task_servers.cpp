/*
 * Starts and drives real servers for service tests. It provides temporary folders, a child process
 * whose stdout is read over a pipe, and an anonymous read-only vsftpd on a free loopback port. It
 * also makes a self-signed openssl certificate and runs a python SMTP recorder, whose captured
 * messages and logins are read back from numbered entries in its folder. FtpServer and
 * TestCertificate record whether they are usable instead of throwing, while SmtpRecorder throws
 * when it reports no port. Free helpers pick and probe loopback ports and split raw messages into
 * headers and body.
 */
#include "tests/service/task_servers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

namespace tavrix::test {

namespace {

constexpr const char* kVsftpd = "/usr/sbin/vsftpd";

// A missing file reads as an empty string.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeFile(const fs::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary);
    out << content;
    // Checked after the insertion, since a stream that failed to open silently ignores it.
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// Entries of a folder whose names start with prefix, in the order of their
// numbers (message-2 before message-10).
std::vector<fs::path> numberedFiles(const fs::path& dir, const std::string& prefix) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.path().filename().string().starts_with(prefix) && entry.path().extension() != ".tmp")
            files.push_back(entry.path());
    std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) {
        const std::string x = a.filename().string(), y = b.filename().string();
        // Shorter names first, then by text: message-2 (9 characters) sorts before message-10
        // (10). This matches numeric order only while all names share the prefix.
        return std::make_pair(x.size(), x) < std::make_pair(y.size(), y);
    });
    return files;
}

}  // namespace

TempDir::TempDir(const std::string& prefix) {
    std::string pattern = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
    // mkdtemp fills in the six X in place, so pattern becomes the created folder's path.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot create a temporary folder");
    path_ = pattern;
}

bool makeBackupFolder(const fs::path& path) {
    const passwd* server = getpwnam("firebird");
    // Without a firebird account there is no group to grant, and false is returned before anything
    // is created.
    if (!server) return false;
    fs::create_directories(path);
    // The server must reach the folder through its parent.
    ::chmod(path.parent_path().c_str(), 0755);
    // A uid of -1 leaves the owner as it is and only sets the group to the server's; 0770 then
    // lets that group write.
    return ::chown(path.c_str(), static_cast<uid_t>(-1), server->pw_gid) == 0 &&
           ::chmod(path.c_str(), 0770) == 0;
}

TempDir::~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::string& errorFile) {
    int pipeFds[2];
    // O_CLOEXEC keeps both pipe ends out of the exec'd program; dup2 does not copy the flag, so
    // only the write end survives, as stdout.
    if (pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    // execv needs a null-terminated array of char*, pointing into argv's strings.
    args.push_back(nullptr);
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        dup2(pipeFds[1], STDOUT_FILENO);
        const int err = open(errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (err >= 0) dup2(err, STDERR_FILENO);
        setpgid(0, 0);
        execv(args[0], args.data());
        // Reached only if execv fails; _exit skips the copied parent's atexit handlers and
        // buffered output.
        _exit(127);
    }
    // The parent closes its write end, so reads see end of file once the child's stdout closes.
    close(pipeFds[1]);
    out_ = pipeFds[0];
}

ChildProcess::~ChildProcess() {
    if (out_ >= 0) close(out_);
    if (pid_ <= 0) return;
    // SIGTERM, then up to 100 checks 20 ms apart (about 2 s) for the exit, then SIGKILL and a
    // blocking wait so no zombie is left.
    kill(pid_, SIGTERM);
    for (int i = 0; i < 100; ++i) {
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
}

std::string ChildProcess::readLine() {
    std::string line;
    // Reads one byte per 100 ms poll until a newline, for at most 10 s; end of file, a read error
    // or the timeout give an empty string, and the partial line is dropped.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{out_, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char c;
        if (read(out_, &c, 1) != 1) break;
        if (c == '\n') return line;
        line += c;
    }
    return "";
}

bool ChildProcess::running() {
    // WNOHANG returns 0 while the child lives; once it has exited the call reaps it, and later
    // calls fail, so running() stays false.
    return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0;
}

int freeLoopbackPort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, which getsockname then reads back.
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        close(fd);
        throw std::runtime_error("no free port");
    }
    close(fd);
    return ntohs(address.sin_port);
}

bool portAccepts(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    // connect succeeds only while something listens on the port.
    const bool accepted = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return accepted;
}

FtpServer::FtpServer() : dir_("tavrix-ftp") {
    // Each unmet requirement leaves whyNot_ set and no server started.
    if (geteuid() != 0) {
        whyNot_ = "vsftpd needs root for its chroot";
        return;
    }
    if (!fs::exists(kVsftpd)) {
        whyNot_ = std::string(kVsftpd) + " is missing: run scripts/install-deps";
        return;
    }
    // vsftpd reads its files as the anonymous user: the folders on the way
    // must be open to all.
    fs::permissions(dir_.path(), fs::perms(0755));
    root_ = dir_.path() / "root";
    const fs::path empty = dir_.path() / "empty";
    fs::create_directories(root_);
    fs::create_directories(empty);
    fs::permissions(root_, fs::perms(0755));
    fs::permissions(empty, fs::perms(0755));

    port_ = freeLoopbackPort();
    const fs::path conf = dir_.path() / "vsftpd.conf";
    // Anonymous login with no password and no writes, served from root_ on the chosen port;
    // background=NO keeps vsftpd in the foreground as the child itself; passive data connections
    // stay on loopback.
    writeFile(conf,
              "listen=YES\n"
              "listen_address=127.0.0.1\n"
              "listen_port=" +
                  std::to_string(port_) +
                  "\n"
                  "background=NO\n"
                  "anonymous_enable=YES\n"
                  "no_anon_password=YES\n"
                  "local_enable=NO\n"
                  "write_enable=NO\n"
                  "anon_root=" +
                  root_.string() +
                  "\n"
                  "secure_chroot_dir=" +
                  empty.string() +
                  "\n"
                  "allow_writeable_chroot=YES\n"
                  "pasv_enable=YES\n"
                  "pasv_address=127.0.0.1\n"
                  "seccomp_sandbox=NO\n"
                  "xferlog_enable=NO\n"
                  "syslog_enable=NO\n"
                  "vsftpd_log_file=" +
                  (dir_.path() / "vsftpd.log").string() + "\n");
    child_ = std::make_unique<ChildProcess>(std::vector<std::string>{kVsftpd, conf.string()},
                                            (dir_.path() / "stderr.txt").string());
    // Waits up to 200 × 25 ms (5 s) for the port to accept, stopping early if vsftpd exits.
    for (int i = 0; i < 200 && !portAccepts(port_); ++i) {
        if (!child_->running()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    // If the port never accepted, vsftpd's stderr becomes the reason and the child is stopped.
    if (!portAccepts(port_)) {
        whyNot_ = "vsftpd did not start: " + readFile(dir_.path() / "stderr.txt");
        child_.reset();
    }
}

std::string FtpServer::url(const std::string& path) const {
    // path is appended as given, without escaping.
    return "ftp://127.0.0.1:" + std::to_string(port_) + "/" + path;
}

void FtpServer::putFile(const std::string& relativePath, const std::string& content) const {
    const fs::path path = root_ / relativePath;
    fs::create_directories(path.parent_path());
    // Each folder from the file's parent up to, but not including, root_ is opened to all, since
    // vsftpd reads files as the anonymous user.
    for (fs::path p = path.parent_path(); p != root_ && p.has_relative_path(); p = p.parent_path())
        fs::permissions(p, fs::perms(0755));
    writeFile(path, content);
    fs::permissions(path, fs::perms(0644));
}

TestCertificate::TestCertificate() : dir_("tavrix-tls") {
    const std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
                                " -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
                                key() + "' -out '" + certificate() + "' >/dev/null 2>&1";
    // Usable only if openssl exits with 0 and both files exist.
    available_ = std::system(command.c_str()) == 0 && fs::exists(certificate()) && fs::exists(key());
}

SmtpRecorder::SmtpRecorder(Options options) : dir_("tavrix-smtp") {
    // TAVRIX_SOURCE_DIR is a string literal, joined with the script path at compile time.
    std::vector<std::string> argv = {"/usr/bin/python3", TAVRIX_SOURCE_DIR "/tests/service/smtp_recorder.py",
                                     dir_.str()};
    auto add = [&](std::initializer_list<std::string> arguments) {
        argv.insert(argv.end(), arguments.begin(), arguments.end());
    };
    // Only options that are set become arguments.
    if (options.tls) add({"--tls", options.tls->certificate(), options.tls->key()});
    if (!options.login.empty()) add({"--login", options.login, options.password});
    if (!options.mechanism.empty()) add({"--mechanism", options.mechanism});
    if (!options.refusedRecipient.empty()) add({"--refuse-rcpt", options.refusedRecipient});
    if (options.delayMs > 0) add({"--delay-ms", std::to_string(options.delayMs)});
    child_ = std::make_unique<ChildProcess>(argv, (dir_.path() / "stderr.txt").string());
    const std::string line = child_->readLine();
    // The recorder's first stdout line is its port. An empty line after the 10 s timeout becomes 0
    // through atoi, and so becomes the exception.
    port_ = std::atoi(line.c_str());
    if (port_ <= 0)
        throw std::runtime_error("the SMTP server did not start: " + readFile(dir_.path() / "stderr.txt"));
}

std::vector<SmtpRecorder::Message> SmtpRecorder::messages() const {
    std::vector<Message> all;
    // Each message is a numbered folder of files, read in number order; the to file holds one
    // address per line.
    for (const fs::path& folder : numberedFiles(dir_.path(), "message-")) {
        Message message;
        message.from = readFile(folder / "from");
        std::istringstream to(readFile(folder / "to"));
        for (std::string address; std::getline(to, address);) message.to.push_back(address);
        // Only the exact content "yes" counts as TLS.
        message.tls = readFile(folder / "tls") == "yes";
        message.subject = readFile(folder / "subject");
        message.body = readFile(folder / "body");
        message.raw = readFile(folder / "raw");
        all.push_back(std::move(message));
    }
    return all;
}

std::vector<std::string> SmtpRecorder::logins() const {
    std::vector<std::string> all;
    for (const fs::path& file : numberedFiles(dir_.path(), "login-")) all.push_back(readFile(file));
    return all;
}

int SmtpRecorder::maxOpenSessions() const {
    // A missing file reads as 0.
    return std::atoi(readFile(dir_.path() / "max-sessions.txt").c_str());
}

std::string headerOf(const std::string& message, const std::string& name) {
    const std::string key = "\r\n" + name + ": ";
    // The leading CRLF lets a header on the very first line match like the others.
    const std::string whole = "\r\n" + message;
    size_t at = whole.find(key);
    const size_t headersEnd = whole.find("\r\n\r\n");
    // A match past the blank line that ends the headers lies in the body and counts as absent.
    if (at == std::string::npos || at > headersEnd) return "";
    at += key.size();
    std::string value;
    while (true) {
        const size_t end = whole.find("\r\n", at);
        value += whole.substr(at, end - at);
        // A next line that starts with a blank continues the header, and is appended without the
        // CRLF or the blank, so "a\r\n b" reads as "ab".
        if (whole.compare(end + 2, 1, " ") != 0) break;
        at = end + 3;  // a folded line goes on after its blank
    }
    return value;
}

std::string bodyOf(const std::string& message) {
    const size_t at = message.find("\r\n\r\n");
    // Everything after the first blank line; a message without one has no body.
    return at == std::string::npos ? "" : message.substr(at + 4);
}

}  // namespace tavrix::test
