/*
 * Turns transaction parameter names into Firebird TPB bytes and drives one transaction handle
 * through start, commit and rollback. Names are lowercased and either looked up in a fixed table
 * or read as a lock timeout, giving an ordered list of items. tpbTags only validates through that
 * list, while buildTpb writes it with an XpbBuilder. Transaction checks its names when they are
 * set, builds the TPB at each start(), and clears handle_ once the server has taken the handle or
 * it has been released, so active() follows handle_.
 */
#include "fb/transaction.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "common/text.h"
#include "fb/database.h"
#include "fb/status.h"
#include "fb/tpb.h"

namespace tavrix::fb {

namespace detail {

namespace {

struct TpbName {
    const char* name;
    unsigned char tag;
};

constexpr TpbName kTpbNames[] = {
    {"read", isc_tpb_read},
    {"write", isc_tpb_write},
    {"nowait", isc_tpb_nowait},
    {"wait", isc_tpb_wait},
    {"read_committed", isc_tpb_read_committed},
    {"rec_version", isc_tpb_rec_version},
    {"no_rec_version", isc_tpb_no_rec_version},
    {"concurrency", isc_tpb_concurrency},
    {"consistency", isc_tpb_consistency},
};

// "lock_timeout=<seconds>": how long a wait transaction waits for a
// locked row before it fails as a nowait one does at once.
constexpr const char* kLockTimeoutPrefix = "lock_timeout=";

struct TpbItem {
    unsigned char tag;
    std::optional<int> value;
};

TpbItem lockTimeoutItem(const std::string& name, const std::string& key) {
    // Digits come from the lowercased key, but the error quotes the name as given. At most nine
    // digits keeps std::stoi within int: "lock_timeout=30" gives isc_tpb_lock_timeout with 30,
    // while "lock_timeout=" or "lock_timeout=-1" is refused.
    const std::string digits = key.substr(std::string(kLockTimeoutPrefix).size());
    const bool valid = !digits.empty() && digits.size() <= 9 &&
                       std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!valid) throw Error("Invalid transaction parameter: " + name);
    return {isc_tpb_lock_timeout, std::stoi(digits)};
}

std::vector<TpbItem> tpbItems(const std::vector<std::string>& names) {
    std::vector<TpbItem> items;
    for (const std::string& name : names) {
        // Matching is on the lowercased name, so "WAIT" and "wait" give the same tag. Order and
        // duplicates are kept as given.
        const std::string key = toLowerAscii(name);
        if (key.starts_with(kLockTimeoutPrefix)) {
            items.push_back(lockTimeoutItem(name, key));
            continue;
        }
        auto it = std::find_if(std::begin(kTpbNames), std::end(kTpbNames),
                               [&](const TpbName& entry) { return key == entry.name; });
        if (it == std::end(kTpbNames)) throw Error("Unknown transaction parameter: " + name);
        items.push_back({it->tag, std::nullopt});
    }
    return items;
}

}  // namespace

std::vector<unsigned char> tpbTags(const std::vector<std::string>& names) {
    std::vector<unsigned char> tags;
    for (const TpbItem& item : tpbItems(names)) tags.push_back(item.tag);
    return tags;
}

std::vector<unsigned char> buildTpb(const std::vector<std::string>& names) {
    const std::vector<TpbItem> items = tpbItems(names);
    if (items.empty()) return {};
    XpbBuilder tpb(Firebird::IXpbBuilder::TPB);
    for (const TpbItem& item : items) {
        if (item.value)
            tpb.integer(item.tag, *item.value);
        else
            tpb.tag(item.tag);
    }
    // The buffer belongs to the builder, so it is copied into the returned vector before tpb is
    // disposed at the end of the scope.
    const unsigned char* bytes = tpb.buffer();
    return {bytes, bytes + tpb.length()};
}

}  // namespace detail

Transaction::Transaction(Database& db, std::vector<std::string> params) : db_(db) {
    setParams(std::move(params));
}

Transaction::~Transaction() {
    // closeOrRelease releases the handle itself if the rollback fails, so destruction never throws
    // and never keeps the interface.
    detail::closeOrRelease(handle_, [](auto* tr, auto* st) { tr->rollback(st); });
}

void Transaction::setParams(std::vector<std::string> params) {
    // Validation runs before the assignment, so a refused list leaves the previous parameters in
    // place.
    detail::tpbTags(params);  // refuses unknown names now rather than at start()
    params_ = std::move(params);
}

void Transaction::start() {
    if (handle_) throw Error("Transaction is already active");
    Firebird::IAttachment* att = db_.attachment();
    if (!att) throw Error("Database is not connected");
    // An empty TPB is passed as a null pointer with length zero, which leaves the transaction
    // options to the server.
    const std::vector<unsigned char> tpb = detail::buildTpb(params_);
    handle_ = detail::call([&](auto* st) {
        return att->startTransaction(st, static_cast<unsigned>(tpb.size()),
                                     tpb.empty() ? nullptr : tpb.data());
    });
}

void Transaction::commit() {
    if (!handle_) throw Error("Transaction is not active");
    // A failed commit leaves the transaction active: the caller may roll back.
    detail::call([&](auto* st) { handle_->commit(st); });
    handle_ = nullptr;
}

void Transaction::rollback() {
    if (!handle_) throw Error("Transaction is not active");
    detail::Status status;
    handle_->rollback(status.get());
    if (status.failed()) {
        // Nothing more can be done with it (typically the connection is gone).
        handle_->release();
        handle_ = nullptr;
        status.check();
    }
    // A successful rollback has already released the interface, so only the pointer is cleared.
    handle_ = nullptr;
}

void Transaction::rollbackQuietly() noexcept {
    if (!handle_) return;
    try {
        rollback();
    } catch (...) {
        // rollback() has already let go of the handle.
    }
}

}  // namespace tavrix::fb
