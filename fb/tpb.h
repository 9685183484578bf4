#pragma once

// Internal: transaction parameter names and the TPB they make. Any thread.

#include <string>
#include <vector>

namespace tavrix {

namespace fb::detail {

// The TPB tag of each name, in order. Throws fb::Error for an unknown name.
// Besides the plain names, "lock_timeout=<seconds>" gives isc_tpb_lock_timeout
// with that value (meant with "wait").
std::vector<unsigned char> tpbTags(const std::vector<std::string>& names);

// The TPB built by the client library (isc_tpb_version3 first); empty for no
// names, which lets the server apply its defaults.
std::vector<unsigned char> buildTpb(const std::vector<std::string>& names);

}  // namespace fb::detail

}  // namespace tavrix
