#include "fb/database.h"

#include <utility>

#include "fb/client.h"
#include "fb/status.h"

namespace tavrix::fb {

namespace {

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

Database::~Database() {
    Firebird::IAttachment* attachment = takeAttachment();
    detail::closeOrRelease(attachment, [](auto* att, auto* st) { att->detach(st); });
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

void Database::connect() {
    if (attachment_) return;
    detail::XpbBuilder dpb(Firebird::IXpbBuilder::DPB);
    addCredentials(dpb, user_, password_);
    if (!charset_.empty()) dpb.text(isc_dpb_lc_ctype, charset_);
    dpb.integer(isc_dpb_sql_dialect, dialect_);
    if (connectTimeout_.count() > 0)
        dpb.integer(isc_dpb_connect_timeout, static_cast<int>(connectTimeout_.count()));
    Firebird::IProvider* provider = Client::instance().provider();
    const auto started = std::chrono::steady_clock::now();
    try {
        setAttachment(detail::call([&](auto* st) {
            return provider->attachDatabase(st, name_.c_str(), dpb.length(), dpb.buffer());
        }));
    } catch (const Error& e) {
        // A server that took the connection and said nothing until the time-out
        // is reported by the client as a rejected connection, which misleads.
        if (connectTimeout_.count() > 0 && e.hasCode(isc_connect_reject) &&
            std::chrono::steady_clock::now() - started >= connectTimeout_ - std::chrono::milliseconds(500))
            throw Error("The server did not answer within " + std::to_string(connectTimeout_.count()) +
                            " s: " + name_ + "\n" + e.what(),
                        e.codes());
        throw;
    }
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

void Database::abortConnection() {
    const CancelScope scope(*this);
    if (!scope.attachment()) return;
    detail::Status status;
    scope.attachment()->cancelOperation(status.get(), fb_cancel_abort);
    // Closing the socket cannot fail in a way worth telling: a connection
    // already gone is what was asked for.
}

void Database::createDatabase(const std::string& name, const std::string& user, const std::string& password,
                              int dialect, int pageSize, bool forcedWrites) {
    detail::XpbBuilder dpb(Firebird::IXpbBuilder::DPB);
    addCredentials(dpb, user, password);
    dpb.integer(isc_dpb_page_size, pageSize);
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
