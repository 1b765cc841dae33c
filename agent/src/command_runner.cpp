/*
 * Runs a program with a time limit, collects its output through a pipe and reports how it ended.
 * The run loop alternates between checking for exit, checking the deadline or a stop request, and
 * reading the pipe, with short waits so that none of them blocks the others. At the limit or on a
 * stop request killGroup ends the process group and fills in the wait status. The pid may be
 * reaped only once, and the reaped flag guards this.
 */
#include "command_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <optional>
#include <sstream>

#include "process_keeper.h"

namespace agent {

namespace {

using Clock = std::chrono::steady_clock;

// A death by signal maps to 128 plus its number, as shells do: SIGKILL (9) gives 137.
int exitCodeOf(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// Kills the whole group: a script's children die with it, so nothing keeps running past the limit.
void killGroup(pid_t pid, int& status) {
    ::kill(-pid, SIGTERM);
    // The group gets one second to end after SIGTERM, polled every 20 ms. The pid must not have
    // been reaped before the call; on return it has been, and status holds how it ended.
    const auto end = Clock::now() + std::chrono::seconds(1);
    while (Clock::now() < end) {
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            ::kill(-pid, SIGKILL);  // children of the group that ignored SIGTERM
            return;
        }
        ::usleep(20000);
    }
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, &status, 0);
}

}  // namespace

CommandResult CommandRunner::run(const std::string& program, const std::vector<std::string>& args,
                                 const CommandOptions& options) {
    CommandResult result;
    const auto started = Clock::now();
    // Each return goes through here so that the duration is also set on failures.
    auto finish = [&] {
        result.durationSeconds = std::chrono::duration<double>(Clock::now() - started).count();
        return result;
    };
    if (program.empty()) {
        result.started = false;
        result.exitCode = kNotFoundExitCode;
        result.error = "no program given";
        return finish();
    }

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        result.started = false;
        result.error = std::string("pipe failed: ") + std::strerror(errno);
        return finish();
    }

    std::vector<std::string> argvStrings;
    argvStrings.push_back(program);
    argvStrings.insert(argvStrings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // These pointers refer into argvStrings, which must not grow or change from here until the
    // launch.
    for (auto& s : argvStrings) argv.push_back(s.data());
    argv.push_back(nullptr);

    // Our copy of the write end is closed right after this; while it stayed open, read could never
    // report end of file.
    const Launch launch = launchKept(program.c_str(), argv.data(), fds[1]);
    ::close(fds[1]);
    if (launch.error != 0) {
        ::close(fds[0]);
        result.started = false;
        result.exitCode = kNotFoundExitCode;
        result.error = "cannot run " + program + ": " + std::strerror(launch.error);
        return finish();
    }
    const pid_t pid = launch.keeper;

    const int readFd = fds[0];
    // Counted from the start of run, so launch time uses up part of the limit.
    const auto deadline = started + options.timeout;
    std::optional<Clock::time_point> exitedAt;
    int status = 0;
    bool reaped = false;
    bool pipeOpen = true;
    char buffer[65536];

    while (pipeOpen) {
        if (!reaped && ::waitpid(pid, &status, WNOHANG) == pid) {
            reaped = true;
            exitedAt = Clock::now();
        }
        const auto now = Clock::now();
        // A background child can hold the pipe open after the program has ended, so reading goes
        // on for drainAfterExit at most.
        if (reaped && now - *exitedAt >= options.drainAfterExit) break;
        if (!reaped && (now >= deadline || _stop.requested())) {
            // If the deadline has passed and a stop is requested too, it counts as a timeout.
            result.timedOut = now >= deadline;
            result.stopped = !result.timedOut;
            killGroup(pid, status);
            reaped = true;
            // What the group wrote before it died is still in the pipe.
            exitedAt = Clock::now() - options.drainAfterExit + std::chrono::milliseconds(200);
            continue;
        }
        pollfd p{readFd, POLLIN, 0};
        // Waits at most 50 ms, so exit, deadline and stop are noticed even when the program is
        // silent.
        const int ready = ::poll(&p, 1, 50);
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) continue;
        const ssize_t n = ::read(readFd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            break;
        }
        if (n == 0) {
            pipeOpen = false;
            break;
        }
        // Taking the minimum keeps the unsigned subtraction from wrapping. With a cap of 100 and
        // 90 bytes held, a read of 30 keeps 10 and sets truncated. Reading goes on past the cap so
        // that the program does not block on a full pipe.
        const std::size_t room = options.outputCap - std::min(options.outputCap, result.output.size());
        if (static_cast<std::size_t>(n) > room) result.truncated = true;
        result.output.append(buffer, std::min<std::size_t>(room, static_cast<std::size_t>(n)));
    }
    ::close(readFd);
    if (!reaped) {
        // The pipe closed first; the program is ending (or ignoring its closed output until the limit).
        while (::waitpid(pid, &status, WNOHANG) != pid) {
            if (Clock::now() >= deadline || _stop.requested()) {
                result.timedOut = Clock::now() >= deadline;
                result.stopped = !result.timedOut;
                killGroup(pid, status);
                break;
            }
            ::usleep(10000);
        }
    }
    // A timeout overrides the real status, even if the program exited with 0 on SIGTERM. A stopped
    // program keeps its own code, such as 143 for SIGTERM.
    result.exitCode = result.timedOut ? kTimeoutExitCode : exitCodeOf(status);
    if (result.timedOut) {
        std::ostringstream limit;
        limit << std::chrono::duration<double>(options.timeout).count();
        result.error = "timed out after " + limit.str() + " s and was killed";
    } else if (result.stopped) {
        result.error = "killed because the agent is stopping";
    }
    return finish();
}

}  // namespace agent
