#pragma once

#include <stdexcept>
#include <string>

namespace tavrix {

// The whole number of an option's value, from low to high; throws
// std::invalid_argument naming the option otherwise. Shared by the
// benchmarks' command lines.
inline int parseCount(const std::string& option, const std::string& text, int low, int high) {
    size_t used = 0;
    int value = 0;
    try {
        value = std::stoi(text, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    if (used != text.size() || text.empty() || value < low || value > high)
        throw std::invalid_argument(option + " takes a whole number from " + std::to_string(low) + " to " +
                                    std::to_string(high) + ", not \"" + text + "\"");
    return value;
}

}  // namespace tavrix
