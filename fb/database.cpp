#include "fb/database.h"

#include <array>

#include "fb/client.h"
#include "fb/status.h"

namespace tavrix::fb {

namespace {

// Codes meaning the connection or its server is gone: nothing is left to
// detach from, so the handle is just dropped.
constexpr std::array kConnectionLostCodes = {
    isc_network_error, isc_net_read_err, isc_net_write_err, isc_lost_db_connection,
    isc_shutdown,      isc_att_shutdown, isc_bad_db_handle, isc_conn_lost,
};

bool isConnectionLost(const Error& error) {
    for (auto code : kConnectionLostCodes)
        if (error.hasCode(code)) return true;
    return false;
}

void addCredentials(detail::XpbBuilder& dpb, const std::string& user, const std::string& password) {
    if (!user.empty()) dpb.text(isc_dpb_user_name, user);
    if (!password.empty()) dpb.text(isc_dpb_password, password);
}

}  // namespace

Database::~Database() {
    detail::closeOrRelease(attachment_, [](auto* att, auto* st) { att->detach(st); });
}

void Database::connect() {
    if (attachment_) return;
    detail::XpbBuilder dpb(Firebird::IXpbBuilder::DPB);
    addCredentials(dpb, user_, password_);
    if (!charset_.empty()) dpb.text(isc_dpb_lc_ctype, charset_);
    dpb.integer(isc_dpb_sql_dialect, dialect_);
    Firebird::IProvider* provider = Client::instance().provider();
    attachment_ = detail::call(
        [&](auto* st) { return provider->attachDatabase(st, name_.c_str(), dpb.length(), dpb.buffer()); });
}

void Database::disconnect() {
    if (!attachment_) return;
    detail::Status status;
    attachment_->detach(status.get());
    if (!status.failed()) {
        attachment_ = nullptr;  // a successful detach releases the interface
        return;
    }
    // After a failed detach the client has shut the connection down anyway
    // (measured: even when the cause was open transactions), so the handle
    // is dropped either way; only a gone connection is not worth an error.
    Error error = detail::errorFromStatus(status.get());
    attachment_->release();
    attachment_ = nullptr;
    if (!isConnectionLost(error)) throw error;
}

void Database::ping() {
    if (!attachment_) throw Error("Database is not connected");
    detail::call([&](auto* st) { attachment_->ping(st); });
}

void Database::createDatabase(const std::string& name, const std::string& user, const std::string& password,
                              int dialect, int pageSize) {
    detail::XpbBuilder dpb(Firebird::IXpbBuilder::DPB);
    addCredentials(dpb, user, password);
    dpb.integer(isc_dpb_page_size, pageSize);
    dpb.integer(isc_dpb_sql_dialect, dialect);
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
    detail::call([&](auto* st) { attachment_->dropDatabase(st); });
    attachment_ = nullptr;  // released by the successful drop
}

}  // namespace tavrix::fb
