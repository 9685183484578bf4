#pragma once

// Internal: status handling and small RAII helpers over the Firebird OO API.
// The functions may be called from any thread; a Status, Ref or XpbBuilder
// belongs to the thread that made it, like the call it serves.

#include <firebird/Interface.h>

#include <string>
#include <type_traits>
#include <utility>

#include "fb/error.h"

namespace tavrix {

namespace fb::detail {

Firebird::IMaster* master();
Firebird::IUtil* util();

// Firebird's formatted message and gds codes of a status holding an error.
Error errorFromStatus(Firebird::IStatus* status);

// A status vector for one or more calls. check() turns an error into fb::Error.
class Status {
  public:
    Status();
    ~Status();
    Status(const Status&) = delete;
    Status& operator=(const Status&) = delete;

    Firebird::CheckStatusWrapper* get() { return &wrapper_; }
    bool failed() const { return (wrapper_.getState() & Firebird::IStatus::STATE_ERRORS) != 0; }
    void check() {
        if (failed()) throw errorFromStatus(&wrapper_);
    }
    void clear() { wrapper_.init(); }

  private:
    Firebird::IStatus* status_;
    Firebird::CheckStatusWrapper wrapper_;
};

// Runs one API call with a fresh status and throws fb::Error when it fails:
//   auto* tr = call([&](auto* st) { return att->startTransaction(st, n, tpb); });
template <typename F>
auto call(F&& f) {
    Status status;
    if constexpr (std::is_void_v<decltype(f(status.get()))>) {
        f(status.get());
        status.check();
    } else {
        auto result = f(status.get());
        status.check();
        return result;
    }
}

// Ends an interface whose closing call (detach, commit, free, close, cancel)
// releases it on success; after a failure the caller still owns it, so it is
// released here. Returns whether the closing call succeeded. Never throws.
template <typename I, typename F>
bool closeOrRelease(I*& iface, F&& closing) noexcept {
    if (!iface) return true;
    bool ok = false;
    try {
        Status status;
        closing(iface, status.get());
        ok = !status.failed();
    } catch (...) {
    }
    if (!ok) iface->release();
    iface = nullptr;
    return ok;
}

// Owns one reference of a reference-counted interface.
template <typename I>
class Ref {
  public:
    Ref() = default;
    explicit Ref(I* p) : p_(p) {}
    ~Ref() { reset(); }
    Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    Ref& operator=(Ref&& other) noexcept {
        if (this != &other) {
            reset();
            p_ = std::exchange(other.p_, nullptr);
        }
        return *this;
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;

    void reset(I* p = nullptr) {
        if (p_) p_->release();
        p_ = p;
    }
    I* get() const { return p_; }
    I* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }

  private:
    I* p_ = nullptr;
};

// A DPB/TPB under construction (IXpbBuilder), disposed when done.
class XpbBuilder {
  public:
    explicit XpbBuilder(unsigned kind);
    ~XpbBuilder();
    XpbBuilder(const XpbBuilder&) = delete;
    XpbBuilder& operator=(const XpbBuilder&) = delete;

    void tag(unsigned char tag);
    void integer(unsigned char tag, int value);
    void text(unsigned char tag, const std::string& value);
    const unsigned char* buffer();
    unsigned length();

  private:
    Firebird::IXpbBuilder* builder_;
};

}  // namespace fb::detail

}  // namespace tavrix
