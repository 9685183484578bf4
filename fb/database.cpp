#include "fb/database.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <utility>

#include "fb/client.h"
#include "fb/connect_gate.h"
#include "fb/status.h"

namespace tavrix::fb {

namespace {

// Attempts whose connect() gave up waiting while their helper thread was
// still inside the client library, until that thread leaves it.
std::atomic<int> abandonedInLibrary{0};

void addCredentials(detail::XpbBuilder& dpb, const std::string& user, const std::string& password) {
    if (!user.empty()) dpb.text(isc_dpb_user_name, user);
    if (!password.empty()) dpb.text(isc_dpb_password, password);
}

}  // namespace

// The attachment open at construction, kept from being detached (see
// takeAttachment) until the scope ends.
class Database::CancelScope {
  public:
    explicit CancelScope(Database& db) : db_(db) {
        std::lock_guard lock(db_.attachmentMutex_);
        attachment_ = db_.attachment_;
        if (attachment_) ++db_.cancelsInProgress_;
    }
    ~CancelScope() {
        if (!attachment_) return;
        {
            std::lock_guard lock(db_.attachmentMutex_);
            --db_.cancelsInProgress_;
        }
        db_.cancelsEnded_.notify_all();
    }
    CancelScope(const CancelScope&) = delete;
    CancelScope& operator=(const CancelScope&) = delete;

    Firebird::IAttachment* attachment() const { return attachment_; }

  private:
    Database& db_;
    Firebird::IAttachment* attachment_ = nullptr;
};

struct Database::ConnectAttempt {
    // Its place among the attaches to its server; left once the attach has
    // come back.
    ConnectGate::Turn turn{ConnectGate::process()};
    std::mutex mutex;
    std::condition_variable ended;
    // The helper thread has been started: the attach is in the library.
    bool inLibrary = false;
    // The helper has left the attach and handed over its outcome.
    bool done = false;
    // connect() waits for it no more: a helper that finds this set on its
    // way out detaches what it got itself.
    bool abandoned = false;
    Firebird::IAttachment* attachment = nullptr;
    std::exception_ptr failure;
};

namespace {

void detachQuietly(Firebird::IAttachment*& attachment) {
    detail::closeOrRelease(attachment, [](auto* att, auto* st) { att->detach(st); });
}

}  // namespace

Database::~Database() {
    Firebird::IAttachment* attachment = takeAttachment();
    detachQuietly(attachment);
}

void Database::attachFor(const std::shared_ptr<ConnectAttempt>& attempt, Firebird::IProvider* provider,
                         const std::string& name, const std::vector<unsigned char>& dpb) {
    Firebird::IAttachment* attachment = nullptr;
    std::exception_ptr failure;
    try {
        attachment = detail::call([&](auto* st) {
            return provider->attachDatabase(st, name.c_str(), static_cast<unsigned>(dpb.size()), dpb.data());
        });
    } catch (...) {
        failure = std::current_exception();
    }
    attempt->turn.leave();
    {
        std::lock_guard lock(attempt->mutex);
        if (!attempt->abandoned) {
            attempt->attachment = attachment;
            attempt->failure = failure;
            attempt->done = true;
            attempt->ended.notify_all();
            return;
        }
    }
    detachQuietly(attachment);
    --abandonedInLibrary;
}

int Database::abandonedConnects() {
    return abandonedInLibrary.load();
}

void Database::setAttachment(Firebird::IAttachment* attachment) {
    std::lock_guard lock(attachmentMutex_);
    attachment_ = attachment;
}

Firebird::IAttachment* Database::takeAttachment() {
    std::unique_lock lock(attachmentMutex_);
    Firebird::IAttachment* attachment = std::exchange(attachment_, nullptr);
    cancelsEnded_.wait(lock, [&] { return cancelsInProgress_ == 0; });
    return attachment;
}

std::vector<unsigned char> Database::connectParameters(std::chrono::seconds timeout) const {
    detail::XpbBuilder dpb(Firebird::IXpbBuilder::DPB);
    addCredentials(dpb, user_, password_);
    if (!charset_.empty()) dpb.text(isc_dpb_lc_ctype, charset_);
    dpb.integer(isc_dpb_sql_dialect, dialect_);
    if (timeout.count() > 0) dpb.integer(isc_dpb_connect_timeout, static_cast<int>(timeout.count()));
    const unsigned char* bytes = dpb.buffer();
    return std::vector<unsigned char>(bytes, bytes + dpb.length());
}

void Database::connect() {
    if (attachment_) return;
    Firebird::IProvider* provider = Client::instance().provider();
    const auto attempt = std::make_shared<ConnectAttempt>();
    const auto started = std::chrono::steady_clock::now();
    // Within reach of abortConnection() from the wait at the gate on.
    {
        std::lock_guard lock(attachmentMutex_);
        connecting_ = attempt;
    }
    std::thread helper;
    try {
        enterGate(*attempt, started);
        helper = startAttach(attempt, provider, timeLeft(started));
    } catch (...) {
        std::lock_guard lock(attachmentMutex_);
        connecting_.reset();
        throw;
    }
    try {
        awaitAttach(attempt, helper);
    } catch (const Error& e) {
        // A server that took the connection and said nothing until the time-out
        // is reported by the client as a rejected connection, which misleads.
        if (connectTimeout_.count() > 0 && e.hasCode(isc_connect_reject) &&
            std::chrono::steady_clock::now() - started >= connectTimeout_ - std::chrono::milliseconds(500))
            throw Error(noAnswerText() + "\n" + e.what(), e.codes());
        throw;
    }
}

std::string Database::noAnswerText() const {
    return "The server did not answer within " + std::to_string(connectTimeout_.count()) + " s: " + name_;
}

Error Database::abandonedError() const {
    return Error("The connection attempt was abandoned: " + name_, {isc_network_error});
}

void Database::enterGate(ConnectAttempt& attempt, std::chrono::steady_clock::time_point started) {
    // The wait counts against the connect time-out: those in line behind
    // attaches to a server that never answers give up when those do.
    const auto deadline = connectTimeout_.count() > 0 ? started + connectTimeout_
                                                      : std::chrono::steady_clock::time_point::max();
    switch (attempt.turn.enter(serverOf(name_), deadline)) {
        case ConnectGate::Turn::Outcome::Inside:
            return;
        case ConnectGate::Turn::Outcome::Withdrawn:
            throw abandonedError();
        case ConnectGate::Turn::Outcome::TimedOut:
            throw Error(noAnswerText() + "\nthe connection attempts before it are still waiting for the server",
                        {isc_connect_reject});
    }
}

std::chrono::seconds Database::timeLeft(std::chrono::steady_clock::time_point started) const {
    using std::chrono::seconds;
    if (connectTimeout_.count() <= 0) return seconds(0);
    // Whole seconds for the client, rounded up, at least one.
    const auto left = started + connectTimeout_ - std::chrono::steady_clock::now();
    return std::max(seconds(1), std::chrono::ceil<seconds>(left));
}

std::thread Database::startAttach(const std::shared_ptr<ConnectAttempt>& attempt,
                                  Firebird::IProvider* provider, std::chrono::seconds timeout) {
    std::vector<unsigned char> dpb = connectParameters(timeout);
    std::lock_guard lock(attempt->mutex);
    if (attempt->abandoned) throw abandonedError();
    std::thread helper(attachFor, attempt, provider, name_, std::move(dpb));
    attempt->inLibrary = true;
    return helper;
}

void Database::awaitAttach(const std::shared_ptr<ConnectAttempt>& attempt, std::thread& helper) {
    {
        std::unique_lock lock(attempt->mutex);
        attempt->ended.wait(lock, [&] { return attempt->done || attempt->abandoned; });
    }
    bool abandoned = false, done = false;
    {
        // Both locks, so that an abort comes either before the outcome is
        // taken (and abandons the attempt) or after the attachment is
        // published (and closes it).
        std::lock_guard lock(attachmentMutex_);
        std::lock_guard attemptLock(attempt->mutex);
        connecting_.reset();
        abandoned = attempt->abandoned;
        done = attempt->done;
        if (!abandoned) attachment_ = std::exchange(attempt->attachment, nullptr);
    }
    if (!done) {
        // Abandoned while the attach runs: the helper ends on its own.
        helper.detach();
    } else {
        helper.join();  // it has handed over its outcome and is leaving
        // Abandoned after the attach came back, before it was taken: closed
        // on this side first, so that the detach waits for nobody.
        if (attempt->attachment) {
            detail::Status status;
            attempt->attachment->cancelOperation(status.get(), fb_cancel_abort);
            detachQuietly(attempt->attachment);
        }
    }
    if (abandoned) throw abandonedError();
    if (attempt->failure) std::rethrow_exception(attempt->failure);
}

void Database::disconnect() {
    if (!attachment_) return;
    // Taken out first, so that no cancelling thread reaches it any more.
    Firebird::IAttachment* attachment = takeAttachment();
    detail::Status status;
    attachment->detach(status.get());
    if (!status.failed()) return;  // a successful detach releases the interface
    // After a failed detach the client has shut the connection down anyway
    // (measured: even when the cause was open transactions), so the handle
    // is dropped either way; only a gone connection is not worth an error.
    Error error = detail::errorFromStatus(status.get());
    attachment->release();
    if (!error.isConnectionLost()) throw error;
}

void Database::ping() {
    if (!attachment_) throw Error("Database is not connected");
    detail::call([&](auto* st) { attachment_->ping(st); });
}

bool Database::cancelOperation() {
    const CancelScope scope(*this);
    if (!scope.attachment()) return false;
    detail::Status status;
    scope.attachment()->cancelOperation(status.get(), fb_cancel_raise);
    if (!status.failed()) return true;
    const Error error = detail::errorFromStatus(status.get());
    if (error.hasCode(isc_nothing_to_cancel)) return false;
    throw error;
}

void Database::abandonConnect() {
    std::lock_guard lock(attachmentMutex_);
    if (!connecting_) return;
    std::lock_guard attemptLock(connecting_->mutex);
    if (connecting_->abandoned) return;
    connecting_->abandoned = true;
    if (connecting_->inLibrary && !connecting_->done) ++abandonedInLibrary;
    connecting_->ended.notify_all();
    connecting_->turn.withdraw();
}

void Database::abortConnection() {
    abandonConnect();
    const CancelScope scope(*this);
    if (!scope.attachment()) return;
    detail::Status status;
    scope.attachment()->cancelOperation(status.get(), fb_cancel_abort);
    // Closing the socket cannot fail in a way worth telling: a connection
    // already gone is what was asked for.
}

void Database::createDatabase(const std::string& name, const std::string& user, const std::string& password,
                              int dialect, int pageSize, bool forcedWrites, const std::string& defaultCharset) {
    detail::XpbBuilder dpb(Firebird::IXpbBuilder::DPB);
    addCredentials(dpb, user, password);
    dpb.integer(isc_dpb_page_size, pageSize);
    if (!defaultCharset.empty()) dpb.text(isc_dpb_set_db_charset, defaultCharset);
    dpb.integer(isc_dpb_sql_dialect, dialect);
    if (!forcedWrites) dpb.integer(isc_dpb_force_write, 0);
    Firebird::IProvider* provider = Client::instance().provider();
    Firebird::IAttachment* created = detail::call(
        [&](auto* st) { return provider->createDatabase(st, name.c_str(), dpb.length(), dpb.buffer()); });
    detail::Status status;
    created->detach(status.get());
    if (status.failed()) {
        created->release();
        status.check();
    }
}

void Database::dropDatabase() {
    if (!attachment_) throw Error("Database is not connected");
    Firebird::IAttachment* attachment = takeAttachment();
    try {
        detail::call([&](auto* st) { attachment->dropDatabase(st); });  // releases it on success
    } catch (...) {
        setAttachment(attachment);  // still connected, still ours
        throw;
    }
}

}  // namespace tavrix::fb
