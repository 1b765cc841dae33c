#pragma once

// Runs one program to completion without a shell (unless the program is one): its own process group,
// standard input from /dev/null, standard output and error merged and capped, killed as a whole group
// at its time limit or when the agent stops.

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "stop_signal.h"

namespace agent {

struct CommandResult {
    int exitCode = -1;           // the program's exit status; 128 + signal when a signal ended it
    std::string output;          // standard output and error as they came, at most the cap
    bool truncated = false;      // output went past the cap; the rest was read and dropped
    bool timedOut = false;       // killed at the time limit
    bool stopped = false;        // killed because the agent is stopping
    bool started = true;         // false: the program could not be started (error says why)
    std::string error;
    double durationSeconds = 0;
};

struct CommandOptions {
    std::chrono::milliseconds timeout{std::chrono::seconds(300)};
    std::size_t outputCap = 1 << 20;
    // After the program itself ended, how long to keep reading from children it left behind that
    // still hold the output pipe.
    std::chrono::milliseconds drainAfterExit{std::chrono::seconds(2)};
};

// Exit code reported for a program killed at its time limit (as timeout(1) does).
constexpr int kTimeoutExitCode = 124;
// Exit code reported for a program that could not be found or started (as a shell does).
constexpr int kNotFoundExitCode = 127;

class CommandRunner {
public:
    explicit CommandRunner(StopSignal& stop) : _stop(stop) {}
    virtual ~CommandRunner() = default;

    virtual CommandResult run(const std::string& program, const std::vector<std::string>& args,
                              const CommandOptions& options = {});

private:
    StopSignal& _stop;
};

}  // namespace agent
