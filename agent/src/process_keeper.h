#pragma once

// Starting a program so that it cannot outlive the agent. The program runs under a small keeper
// process that leads the program's process group. A command's time limit is enforced by the agent;
// if the agent dies (a crash, kill -9, the OOM killer), nobody would enforce it, so the kernel tells
// the keeper (parent-death signal) and the keeper ends the whole group: the program and every child it
// started that stayed in the group.

#include <sys/types.h>

namespace agent {

struct Launch {
    pid_t keeper = -1;  // leader of the program's process group; exits with the program's status
    int error = 0;      // errno of a program that could not be started (nothing left running then)
};

// Runs `program` (searched in PATH) with `argv`, standard input from /dev/null and standard output
// and error on `outputFd`. Signals sent to the group reach the program; the keeper ignores them and
// reports the program's own status (an exit code, or death by the same signal).
Launch launchKept(const char* program, char* const argv[], int outputFd);

}  // namespace agent
