#include "fb/error.h"

#include <firebird/Interface.h>

#include <algorithm>
#include <array>

namespace tavrix::fb {

namespace {

// Codes meaning the connection or its server is gone: nothing is left to
// detach from or to run on.
constexpr std::array<intptr_t, 8> kConnectionLost = {
    isc_network_error, isc_net_read_err, isc_net_write_err, isc_lost_db_connection,
    isc_shutdown,      isc_att_shutdown, isc_bad_db_handle, isc_conn_lost,
};

// Codes of a row held by another transaction.
constexpr std::array<intptr_t, 3> kLockConflict = {isc_deadlock, isc_lock_conflict, isc_update_conflict};

}  // namespace

Error::Error(const std::string& message, std::vector<intptr_t> codes)
    : std::runtime_error(message), codes_(std::move(codes)) {}

bool Error::hasCode(intptr_t code) const {
    return std::find(codes_.begin(), codes_.end(), code) != codes_.end();
}

bool Error::isCancelled() const {
    return hasCode(isc_cancelled);
}

bool Error::isConnectionLost() const {
    return std::any_of(kConnectionLost.begin(), kConnectionLost.end(),
                       [&](intptr_t c) { return hasCode(c); });
}

bool Error::isLockConflict() const {
    return std::any_of(kLockConflict.begin(), kLockConflict.end(), [&](intptr_t c) { return hasCode(c); });
}

}  // namespace tavrix::fb
