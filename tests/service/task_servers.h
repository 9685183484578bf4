#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace tavrix::test {

// A temporary folder, removed with everything in it when the object goes.
class TempDir {
  public:
    explicit TempDir(const std::string& prefix = "tavrix-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::string str() const { return path_.string(); }

  private:
    std::filesystem::path path_;
};

// Makes path a folder that the Firebird server may write backups into and
// that nobody else may write: mode 0770, the group of the account
// "firebird". False when there is no such account (the test then skips).
bool makeBackupFolder(const std::filesystem::path& path);

// A program started by a test; stopped (SIGTERM, then SIGKILL) and reaped
// when the object goes.
class ChildProcess {
  public:
    // Starts argv[0] with its standard output going to a pipe that
    // readLine() reads, and its standard error to errorFile.
    ChildProcess(const std::vector<std::string>& argv, const std::string& errorFile);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // One line of standard output; "" when none arrives within 10 s.
    std::string readLine();
    bool running();

  private:
    pid_t pid_ = -1;
    int out_ = -1;
};

// A free TCP port on 127.0.0.1 (bound and released; free for a moment).
int freeLoopbackPort();
// Whether something accepts connections on 127.0.0.1:port.
bool portAccepts(int port);

// vsftpd on 127.0.0.1 at a free port, serving root() to anonymous users
// (any user name "anonymous", any password), read-only, passive mode. Needs
// root, as vsftpd does for its chroot; available() says whether it runs.
class FtpServer {
  public:
    FtpServer();
    bool available() const { return child_ != nullptr; }
    const std::string& whyNot() const { return whyNot_; }
    // The served folder; what a test puts there must be readable by all.
    const std::filesystem::path& root() const { return root_; }
    int port() const { return port_; }
    // "ftp://127.0.0.1:<port>/" + path
    std::string url(const std::string& path) const;
    // Writes a file under root() readable by everyone.
    void putFile(const std::string& relativePath, const std::string& content) const;

  private:
    TempDir dir_;
    std::filesystem::path root_;
    int port_ = 0;
    std::unique_ptr<ChildProcess> child_;
    std::string whyNot_;
};

// A self-signed certificate for 127.0.0.1 and its key, made by openssl in a
// temporary folder; available() says whether openssl made them.
class TestCertificate {
  public:
    TestCertificate();
    bool available() const { return available_; }
    std::string certificate() const { return (dir_.path() / "cert.pem").string(); }
    std::string key() const { return (dir_.path() / "key.pem").string(); }

  private:
    TempDir dir_;
    bool available_ = false;
};

// aiosmtpd's SMTP server on 127.0.0.1, recording what it receives
// (smtp_recorder.py).
class SmtpRecorder {
  public:
    struct Options {
        const TestCertificate* tls = nullptr;   // offers STARTTLS with it, and AUTH only after it
        std::string login = {}, password = {};  // the one account accepted
        std::string mechanism = {};             // "LOGIN" or "PLAIN": the only AUTH mechanism offered
        std::string refusedRecipient = {};      // answered with 550
        int delayMs = 0;                        // before each message is accepted
    };
    // A message as the server received it.
    struct Message {
        std::string from;
        std::vector<std::string> to;  // the envelope's
        bool tls = false;             // whether the session had switched to TLS
        std::string subject;          // decoded
        std::string body;             // the text part, decoded
        std::string raw;              // the data as received
    };
    explicit SmtpRecorder(Options options);
    SmtpRecorder() : SmtpRecorder(Options{}) {}
    int port() const { return port_; }
    std::vector<Message> messages() const;
    // Every login attempt so far: "<mechanism> <login> <password> accepted"
    // or "... refused".
    std::vector<std::string> logins() const;
    int maxOpenSessions() const;

  private:
    TempDir dir_;
    int port_ = 0;
    std::unique_ptr<ChildProcess> child_;
};

// The header value of name (the first, unfolded) and the body of a message.
std::string headerOf(const std::string& message, const std::string& name);
std::string bodyOf(const std::string& message);

}  // namespace tavrix::test
