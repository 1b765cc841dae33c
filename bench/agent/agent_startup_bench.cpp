// Prints the size of the shipped agent program and how long it takes from exec to a 200 on /health
// (the start script on a node allows 12 s), over a number of starts on a free loopback port.

#include <utility>

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace asio = boost::asio;

int freePort() {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    return acceptor.local_endpoint().port();
}

bool healthy(int port) {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
    if (ec) return false;
    const std::string request = "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    asio::write(socket, asio::buffer(request), ec);
    char buf[256];
    const auto n = socket.read_some(asio::buffer(buf), ec);
    return n > 12 && std::string(buf, 12) == "HTTP/1.1 200";
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 20;
    struct stat st {};
    if (::stat(ZARVO_AGENT_ASSET, &st) != 0) {
        std::printf("agent program missing: %s\n", ZARVO_AGENT_ASSET);
        return 1;
    }
    std::printf("zarvo-agent-amd64 size: %.2f MiB (%lld bytes)\n", st.st_size / 1048576.0, static_cast<long long>(st.st_size));
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
        const int port = freePort();
        std::vector<std::string> env = {"A2A_PORT=" + std::to_string(port), "A2A_BIND=127.0.0.1", "NODE_ID=gpu-node-01",
                                        std::string("ZARVO_AGENT_PROFILE=") + ZARVO_AGENT_PROFILES + "/healthy-8gpu.json"};
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        char* args[] = {const_cast<char*>(ZARVO_AGENT_ASSET), nullptr};
        const auto start = std::chrono::steady_clock::now();
        pid_t pid = 0;
        if (::posix_spawn(&pid, ZARVO_AGENT_ASSET, &actions, nullptr, args, envp.data()) != 0) return 1;
        posix_spawn_file_actions_destroy(&actions);
        while (!healthy(port)) {
            if (std::chrono::steady_clock::now() - start > std::chrono::seconds(12)) break;
        }
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        ::kill(pid, SIGTERM);
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
    std::sort(ms.begin(), ms.end());
    std::printf("start-to-healthy over %d starts: median %.1f ms, min %.1f ms, max %.1f ms\n", runs, ms[ms.size() / 2],
                ms.front(), ms.back());
    return 0;
}
