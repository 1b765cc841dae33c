#pragma once

// The simulated cluster of testbed/ for end-to-end tests: `up` in the constructor, `down` in the
// destructor, with a state folder, subnet and name prefix of its own so that it never meets a demo
// testbed on the same machine. Needs root; `skipReason()` says why not otherwise.

#include <QProcessEnvironment>
#include <QStringList>
#include <chrono>
#include <string>
#include <vector>

class Testbed {
public:
    struct Options {
        int nodes = 2;
        std::vector<std::string> profiles;  // in node order; missing ones are healthy-8gpu
        int passwordNode = 0;               // 1-based; 0 = none
        bool cloud = false;
        std::string cloudDatabase{};  // "postgresql": a PostgreSQL server of the testbed's own; else SQLite
        bool simulatedWorkloads = false;  // the agents answer workload tests from their profiles
    };
    struct Outcome {
        int exitCode = -1;
        std::string output;  // standard output and error together
    };

    // Empty when the testbed can run here.
    static std::string skipReason();

    explicit Testbed(Options options);
    ~Testbed();
    Testbed(const Testbed&) = delete;
    Testbed& operator=(const Testbed&) = delete;

    // Runs testbed/{args[0]} with the rest as arguments in this testbed's environment.
    Outcome command(const QStringList& args, std::chrono::seconds limit = std::chrono::seconds(120)) const;
    void down();

    static std::string testbedDir();
    std::string state() const;
    std::string home() const {
        return state() + "/home";
    }  // HOME for the application: .ssh/config, known_hosts
    std::string hostsFile() const { return state() + "/hosts.txt"; }
    std::string sshConfig() const { return state() + "/ssh/config"; }
    std::string cloudUrl() const;
    std::string nodeName(int node) const;  // 1-based
    std::string nodeIp(int node) const;
    std::string password(int node) const;
    std::string prefix() const;  // of namespaces and links
    std::string bridgeName() const;
    QProcessEnvironment environment() const;
    // The agents' credential the application stored for this testbed's host list when it deployed
    // them; "" when there is none.
    std::string agentCredential() const;

private:
    Options _options;
    bool _up = false;
};

// Prints "[ wall time ] {what}: {n} ms" into the test's output and records it as a property of the test;
// the second form measures from `started` until now.
void recordWallTime(const std::string& what, std::chrono::milliseconds time);
void recordWallTime(const std::string& what, std::chrono::steady_clock::time_point started);

bool contains(const std::string& text, const std::string& part);

// Runs a program to its end; output is standard output and error together.
Testbed::Outcome runProgram(const QString& program, const QStringList& args, const QProcessEnvironment& env,
                            std::chrono::seconds limit);
