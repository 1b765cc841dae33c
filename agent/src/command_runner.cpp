#include "command_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <optional>

extern char** environ;

namespace agent {

namespace {

using Clock = std::chrono::steady_clock;

int exitCodeOf(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// Kills the whole group: a script's children die with it, so nothing keeps running past the limit.
void killGroup(pid_t pid, int& status) {
    ::kill(-pid, SIGTERM);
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
    for (auto& s : argvStrings) argv.push_back(s.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    // The agent's listening socket and other connections must not leak into commands (a daemon
    // started by a command would otherwise hold port 9200 after the agent ends).
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setpgroup(&attr, 0);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGPIPE);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    pid_t pid = 0;
    const int spawnError = ::posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(fds[1]);
    if (spawnError != 0) {
        ::close(fds[0]);
        result.started = false;
        result.exitCode = kNotFoundExitCode;
        result.error = "cannot run " + program + ": " + std::strerror(spawnError);
        return finish();
    }

    const int readFd = fds[0];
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
        if (reaped && now - *exitedAt >= options.drainAfterExit) break;
        if (!reaped && (now >= deadline || _stop.requested())) {
            result.timedOut = now >= deadline;
            result.stopped = !result.timedOut;
            killGroup(pid, status);
            reaped = true;
            // What the group wrote before it died is still in the pipe.
            exitedAt = Clock::now() - options.drainAfterExit + std::chrono::milliseconds(200);
            continue;
        }
        pollfd p{readFd, POLLIN, 0};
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
    result.exitCode = result.timedOut ? kTimeoutExitCode : exitCodeOf(status);
    if (result.timedOut) {
        result.error = "timed out after " + std::to_string(options.timeout.count() / 1000) + " s and was killed";
    } else if (result.stopped) {
        result.error = "killed because the agent is stopping";
    }
    return finish();
}

}  // namespace agent
