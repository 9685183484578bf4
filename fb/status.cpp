/*
 * Wraps the Firebird status interfaces so that API failures become fb::Error. master() and util()
 * reach the process-wide client, and Status owns one status object behind a CheckStatusWrapper.
 * errorFromStatus turns an error vector into a formatted message plus its gds codes. XpbBuilder
 * runs each builder call through call(), so every insert or read either succeeds or throws.
 */
#include "fb/status.h"

#include <vector>

#include "fb/client.h"

namespace tavrix {

namespace fb::detail {

Firebird::IMaster* master() {
    return Client::instance().master();
}

Firebird::IUtil* util() {
    return Client::instance().util();
}

namespace {

// The gds codes of a status vector, in order (isc_arg_gds entries only).
std::vector<intptr_t> gdsCodes(const intptr_t* vector) {
    std::vector<intptr_t> codes;
    if (!vector) return codes;
    // Example: {isc_arg_gds, A, isc_arg_string, S, isc_arg_gds, B, isc_arg_end} gives {A, B}. Each
    // kind is stepped over together with its argument slots until isc_arg_end.
    for (const intptr_t* p = vector; *p != isc_arg_end;) {
        const intptr_t kind = *p++;
        if (kind == isc_arg_gds) codes.push_back(*p);
        // A counted string takes two slots (length, pointer); every other argument one.
        p += kind == isc_arg_cstring ? 2 : 1;
    }
    return codes;
}

}  // namespace

Error errorFromStatus(Firebird::IStatus* status) {
    std::vector<char> buffer(8192);
    const unsigned length = util()->formatStatus(buffer.data(), static_cast<unsigned>(buffer.size()), status);
    std::string message(buffer.data(), length);
    while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
    if (message.empty()) message = "Firebird error";
    return Error(message, gdsCodes(status->getErrors()));
}

// status_ is declared before wrapper_, so it already exists when the wrapper is built around it.
Status::Status() : status_(master()->getStatus()), wrapper_(status_) {}

Status::~Status() {
    status_->dispose();
}

XpbBuilder::XpbBuilder(unsigned kind)
    : builder_(call([&](auto* st) { return util()->getXpbBuilder(st, kind, nullptr, 0); })) {}

XpbBuilder::~XpbBuilder() {
    builder_->dispose();
}

void XpbBuilder::tag(unsigned char tag) {
    call([&](auto* st) { builder_->insertTag(st, tag); });
}

void XpbBuilder::integer(unsigned char tag, int value) {
    call([&](auto* st) { builder_->insertInt(st, tag, value); });
}

void XpbBuilder::text(unsigned char tag, const std::string& value) {
    call(
        [&](auto* st) { builder_->insertBytes(st, tag, value.data(), static_cast<unsigned>(value.size())); });
}

const unsigned char* XpbBuilder::buffer() {
    return call([&](auto* st) { return builder_->getBuffer(st); });
}

unsigned XpbBuilder::length() {
    return call([&](auto* st) { return builder_->getBufferLength(st); });
}

}  // namespace fb::detail

}  // namespace tavrix
