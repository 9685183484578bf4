#include "fb/error.h"

#include <algorithm>

namespace tavrix::fb {

Error::Error(const std::string& message, std::vector<intptr_t> codes)
    : std::runtime_error(message), codes_(std::move(codes)) {}

bool Error::hasCode(intptr_t code) const {
    return std::find(codes_.begin(), codes_.end(), code) != codes_.end();
}

}  // namespace tavrix::fb
