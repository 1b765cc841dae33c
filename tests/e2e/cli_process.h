#pragma once

// ostrane-cli as the operator runs it against a testbed: HOME holding the generated SSH config and
// keys, OSTRANE_CLOUD_URL pointing at the testbed's cloud. Output is read line by line as it comes,
// so that a test can act at a given point of the workflow.

#include <chrono>
#include <functional>
#include <string>

#include <QStringList>

#include "testbed.h"

struct CliRun {
    int exitCode = -1;
    std::string output;  // standard output and error, in order of arrival
    std::chrono::milliseconds wallTime{0};
};

// onLine sees every complete output line with the program's pid (a hook may pause it with SIGSTOP
// while it changes the cluster, and resume it). A run past `limit` is killed.
using CliLineHook = std::function<void(const std::string& line, qint64 pid)>;

CliRun runCli(const Testbed& bed, const QStringList& args, const CliLineHook& onLine = {},
              std::chrono::seconds limit = std::chrono::seconds(900));

// The text of a PDF (pdftotext), "" when it cannot be read.
std::string pdfText(const std::string& path);

// One value of a read-only SQL query on the testbed cloud's database.
std::string cloudQuery(const Testbed& bed, const std::string& sql);
