#include "process_keeper.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>

namespace agent {

namespace {

// Between fork and exec the agent is a copy of a threaded program: only async-signal-safe calls
// from here on, no allocation.

constexpr int kExecStatusFd = 3;
// The kernel's word that the agent is gone.
constexpr int kAgentGone = SIGUSR1;
// How long the group gets to stop on SIGTERM (docker passes it on to its container) before SIGKILL.
constexpr long kGraceMs = 2000;

void sleepMs(long ms) {
    timespec t{ms / 1000, (ms % 1000) * 1000000L};
    while (::nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

[[noreturn]] void endGroup() {
    const pid_t group = ::getpgrp();
    ::kill(-group, SIGTERM);
    // The keeper cannot tell cheaply whether members other than the program remain, so the whole
    // grace passes before the group is killed outright.
    for (long waited = 0; waited < kGraceMs; waited += 50) {
        int status = 0;
        ::waitpid(-1, &status, WNOHANG);
        sleepMs(50);
    }
    ::kill(-group, SIGKILL);
    ::_exit(137);
}

[[noreturn]] void runProgram(const char* program, char* const argv[]) {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Ignored signals stay ignored across exec; the agent ignores SIGPIPE for itself only.
    ::signal(SIGPIPE, SIG_DFL);
    ::execvp(program, argv);
    const int error = errno;
    [[maybe_unused]] auto n = ::write(kExecStatusFd, &error, sizeof error);
    ::_exit(127);
}

[[noreturn]] void keep(const char* program, char* const argv[], pid_t agent) {
    sigset_t watched;
    sigemptyset(&watched);
    for (int s : {SIGCHLD, kAgentGone, SIGTERM, SIGINT, SIGHUP}) sigaddset(&watched, s);
    ::sigprocmask(SIG_BLOCK, &watched, nullptr);
    ::prctl(PR_SET_PDEATHSIG, kAgentGone);
    if (::getppid() != agent) endGroup();  // the agent died before the watch was set

    const pid_t child = ::fork();
    if (child < 0) {
        const int error = errno;
        [[maybe_unused]] auto n = ::write(kExecStatusFd, &error, sizeof error);
        ::_exit(127);
    }
    if (child == 0) runProgram(program, argv);
    // The output pipe and the exec status belong to the program alone: their ends tell the agent
    // when the program (and what it left behind) is done with them.
    for (int fd = 0; fd <= kExecStatusFd; ++fd) ::close(fd);

    for (;;) {
        siginfo_t info{};
        const int signal = ::sigwaitinfo(&watched, &info);
        if (signal == kAgentGone) endGroup();
        if (signal != SIGCHLD) continue;  // the group's SIGTERM is for the program; its status tells
        int status = 0;
        if (::waitpid(child, &status, WNOHANG) != child) continue;
        if (WIFEXITED(status)) ::_exit(WEXITSTATUS(status));
        const int bySignal = WIFSIGNALED(status) ? WTERMSIG(status) : SIGKILL;
        ::signal(bySignal, SIG_DFL);
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, bySignal);
        ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
        ::raise(bySignal);
        ::_exit(128 + bySignal);
    }
}

}  // namespace

Launch launchKept(const char* program, char* const argv[], int outputFd) {
    Launch launch;
    int status[2];
    if (::pipe2(status, O_CLOEXEC) != 0) {
        launch.error = errno;
        return launch;
    }
    const pid_t agent = ::getpid();
    const pid_t keeper = ::fork();
    if (keeper < 0) {
        launch.error = errno;
        ::close(status[0]);
        ::close(status[1]);
        return launch;
    }
    if (keeper == 0) {
        ::setpgid(0, 0);
        // Move both ends clear of 0 to 3 before putting them in place.
        const int output = ::fcntl(outputFd, F_DUPFD_CLOEXEC, 10);
        const int execStatus = ::fcntl(status[1], F_DUPFD_CLOEXEC, 10);
        const int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (output < 0 || execStatus < 0 || devNull < 0) ::_exit(127);
        ::dup2(devNull, 0);
        ::dup2(output, 1);
        ::dup2(output, 2);
        ::dup2(execStatus, kExecStatusFd);
        ::fcntl(kExecStatusFd, F_SETFD, FD_CLOEXEC);
        // The agent's listening socket and other connections must not leak into commands (a daemon
        // started by a command would otherwise hold port 9200 after the agent ends).
        ::close_range(kExecStatusFd + 1, ~0U, 0);
        keep(program, argv, agent);
    }
    // The parent sets the group too, so a kill of the group right after this return cannot miss.
    ::setpgid(keeper, keeper);
    ::close(status[1]);
    int error = 0;
    ssize_t n;
    do {
        n = ::read(status[0], &error, sizeof error);
    } while (n < 0 && errno == EINTR);
    ::close(status[0]);
    if (n == static_cast<ssize_t>(sizeof error)) {
        int ignored = 0;
        ::waitpid(keeper, &ignored, 0);
        launch.error = error;
        return launch;
    }
    launch.keeper = keeper;
    return launch;
}

}  // namespace agent
