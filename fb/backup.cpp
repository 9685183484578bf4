/*
 * Runs a Firebird database backup through the service manager and returns its output lines.
 * backupDatabase attaches with the optional user and password, starts isc_action_svc_backup with
 * the requested option bits, then calls readLine for isc_info_svc_line answers until an empty one
 * ends the output. An Error thrown while reading is thrown again with the last output lines placed
 * before its text. ServiceAttachment detaches the service whichever way the function leaves.
 */
#include "fb/backup.h"

#include <deque>

#include "fb/client.h"
#include "fb/status.h"

namespace tavrix::fb {

namespace {

// Output lines kept to explain a failure.
constexpr size_t kTailLines = 8;
// The buffer for one query answer, placed on the stack in readLine: 32 KiB.
constexpr unsigned kResponseSize = 32 * 1024;

// Ends the service attachment on every path; a failed detach is dropped.
class ServiceAttachment {
  public:
    explicit ServiceAttachment(Firebird::IService* service) : service_(service) {}
    ~ServiceAttachment() {
        detail::closeOrRelease(service_, [](auto* svc, auto* st) { svc->detach(st); });
    }
    // Copies are deleted so that exactly one object detaches a given service.
    ServiceAttachment(const ServiceAttachment&) = delete;
    ServiceAttachment& operator=(const ServiceAttachment&) = delete;
    Firebird::IService* operator->() const { return service_; }

  private:
    Firebird::IService* service_;
};

// A two-byte little-endian length: bytes 0x10, 0x01 give 0x110, 272.
unsigned readLength(const unsigned char* p) {
    return static_cast<unsigned>(p[0]) | (static_cast<unsigned>(p[1]) << 8);
}

// One isc_info_svc_line answer: false at the end of the output.
bool readLine(ServiceAttachment& service, std::string& line) {
    const unsigned char items[] = {isc_info_svc_line};
    unsigned char response[kResponseSize];
    detail::call(
        [&](auto* st) { service->query(st, 0, nullptr, sizeof items, items, sizeof response, response); });
    // The answer must begin with the item that was asked for.
    if (response[0] != isc_info_svc_line) throw Error("Unexpected answer of the service manager");
    const unsigned length = readLength(response + 1);
    // 3 is the item byte and the two length bytes; a length running past the buffer is refused
    // before any byte is copied.
    if (length > sizeof response - 3) throw Error("Malformed answer of the service manager");
    line.assign(reinterpret_cast<const char*>(response + 3), length);
    // An empty line marks the end of the output.
    return length > 0;
}

// Empty lines are skipped; last, the error's text, follows the tail. Tail {"a", ""} with last
// "err" gives "a\nerr"; with an empty last, the final newline is dropped.
std::string joinTail(const std::deque<std::string>& tail, const std::string& last) {
    std::string message;
    for (const std::string& line : tail) {
        if (line.empty()) continue;
        message += line;
        message += '\n';
    }
    if (last.empty() && !message.empty()) message.pop_back();
    return message + last;
}

}  // namespace

std::vector<std::string> backupDatabase(const BackupRequest& request) {
    Firebird::IProvider* provider = Client::instance().provider();

    detail::XpbBuilder attachSpb(Firebird::IXpbBuilder::SPB_ATTACH);
    if (!request.user.empty()) attachSpb.text(isc_spb_user_name, request.user);
    if (!request.password.empty()) attachSpb.text(isc_spb_password, request.password);
    ServiceAttachment service(detail::call([&](auto* st) {
        return provider->attachServiceManager(st, request.serviceManager.c_str(), attachSpb.length(),
                                              attachSpb.buffer());
    }));

    // The requested switches are ORed into one isc_spb_options value.
    int options = 0;
    if (request.ignoreChecksums) options |= isc_spb_bkp_ignore_checksums;
    if (request.ignoreLimbo) options |= isc_spb_bkp_ignore_limbo;
    if (request.noGarbageCollection) options |= isc_spb_bkp_no_garbage_collect;
    detail::XpbBuilder startSpb(Firebird::IXpbBuilder::SPB_START);
    startSpb.tag(isc_action_svc_backup);
    startSpb.text(isc_spb_dbname, request.database);
    startSpb.text(isc_spb_bkp_file, request.backupFile);
    startSpb.integer(isc_spb_options, options);
    // isc_spb_verbose is a bare tag, added only when verbose output is asked for.
    if (request.verbose) startSpb.tag(isc_spb_verbose);
    detail::call([&](auto* st) { service->start(st, startSpb.length(), startSpb.buffer()); });

    // The service reports its failure through the status of the query that
    // reads past its last line; the lines before it say where it stood.
    std::vector<std::string> output;
    std::deque<std::string> tail;
    std::string line;
    try {
        while (readLine(service, line)) {
            output.push_back(line);
            tail.push_back(line);
            // Only the latest kTailLines lines are kept for the error message.
            if (tail.size() > kTailLines) tail.pop_front();
        }
    } catch (const Error& e) {
        // The error codes of the failing query are kept with the new message.
        throw Error(joinTail(tail, e.what()), e.codes());
    }
    return output;
}

}  // namespace tavrix::fb
