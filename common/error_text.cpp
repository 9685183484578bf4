/*
 * Turns a stored exception into log text by rethrowing it and catching whatever comes back.
 */
#include "common/error_text.h"

#include <stdexcept>

namespace tavrix {

std::string messageOf(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

}  // namespace tavrix
