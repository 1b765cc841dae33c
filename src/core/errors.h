#pragma once

#include <stdexcept>
#include <string>

// A missing precondition of an operation; the message names the step the caller skipped.
class StateError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A bounded wait that ran out. The text always contains "TimeoutException" because callers
// (agent deployment retries, for one) recognise a time-out by that word.
class TimeoutException : public std::runtime_error {
public:
    explicit TimeoutException(const std::string& what);
};

// The text form of any caught exception, for logs and result objects.
std::string errorText(const std::exception_ptr& error);
