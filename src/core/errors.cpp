#include "core/errors.h"

TimeoutException::TimeoutException(const std::string& what) : std::runtime_error("TimeoutException: " + what) {}

std::string errorText(const std::exception_ptr& error) {
    try {
        if (error) std::rethrow_exception(error);
        return {};
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}
