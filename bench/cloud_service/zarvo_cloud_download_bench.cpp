// Streams one large container archive out of the real zarvo-cloud, three ways: a raw socket that
// discards the bytes (the server's own rate), the application's CloudClient writing to a file, and
// curl as a node would. Prints the rate of each and the server's peak resident memory, which must
// stay far below the archive size because the body is streamed.

#include <QCoreApplication>
#include <QProcess>
#include <QTemporaryDir>
#include <boost/asio.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <utility>

#include "api/cloud/cloud_client.h"
#include "support/run_task.h"

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

// VmHWM (peak) or VmRSS of a process, in KiB.
long memoryKiB(qint64 pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    }
    return -1;
}

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

void report(const char* what, std::uint64_t bytes, double secs) {
    std::printf("%-34s %8.1f MiB in %6.2f s = %7.1f MiB/s\n", what, bytes / 1048576.0, secs,
                bytes / 1048576.0 / secs);
}

std::uint64_t rawDownload(std::uint16_t port, const std::string& target) {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    const std::string request = "GET " + target + " HTTP/1.0\r\n\r\n";
    asio::write(socket, asio::buffer(request));
    std::vector<char> buffer(1 << 20);
    std::uint64_t total = 0;
    boost::system::error_code ec;
    while (!ec) total += socket.read_some(asio::buffer(buffer), ec);
    return total;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const std::uint64_t mib = argc > 1 ? std::stoull(argv[1]) : 512;
    QTemporaryDir dir;
    const fs::path root = dir.path().toStdString();
    const auto archive = root / "store" / "containers" / "nvidia" / "ostrane-nvidia.tar";
    fs::create_directories(archive.parent_path());
    {
        std::ofstream out(archive, std::ios::binary);
        std::string block(1 << 20, '\0');
        for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 2654435761u) >> 13);
        for (std::uint64_t i = 0; i < mib; ++i) {
            block[0] = static_cast<char>(i);
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    }
    const std::uint64_t size = fs::file_size(archive);

    QProcess server;
    server.start(ZARVO_CLOUD_BINARY,
                 {"--listen", "127.0.0.1:0", "--data", QString::fromStdString((root / "data").string()),
                  "--store", QString::fromStdString((root / "store").string())});
    if (!server.waitForStarted() || !server.waitForReadyRead(10000)) {
        std::cerr << "zarvo-cloud did not start\n";
        return 1;
    }
    const auto line = server.readLine().trimmed().toStdString();
    const auto baseUrl = line.substr(std::string("listening on ").size());
    const auto port = static_cast<std::uint16_t>(std::stoi(baseUrl.substr(baseUrl.rfind(':') + 1)));
    const auto pid = server.processId();
    std::printf("archive %.0f MiB, zarvo-cloud pid %lld, RSS before %ld KiB\n", size / 1048576.0,
                static_cast<long long>(pid), memoryKiB(pid, "VmRSS"));

    const std::string target = "/api/v1/container/nvidia/download";
    auto t0 = std::chrono::steady_clock::now();
    const auto raw = rawDownload(port, target);
    report("raw socket (discarding)", raw, seconds(std::chrono::steady_clock::now() - t0));
    if (raw < size) std::printf("  short read: %llu bytes\n", static_cast<unsigned long long>(raw));

    CloudClient client(baseUrl);
    const auto file = root / "download" / "ostrane-nvidia.tar";
    t0 = std::chrono::steady_clock::now();
    testing_support::runTask(client.downloadContainerTarToFile("nvidia", file.string()),
                             std::chrono::minutes(10));
    report("CloudClient to file", fs::file_size(file), seconds(std::chrono::steady_clock::now() - t0));
    fs::remove(file);

    QProcess curl;
    t0 = std::chrono::steady_clock::now();
    curl.start("curl", {"-fsS", "-o", QString::fromStdString(file.string()),
                        QString::fromStdString(baseUrl + target)});
    curl.waitForFinished(600000);
    if (curl.exitCode() == 0)
        report("curl to file", fs::file_size(file), seconds(std::chrono::steady_clock::now() - t0));

    std::printf("zarvo-cloud peak RSS (VmHWM) %ld KiB, RSS after %ld KiB\n", memoryKiB(pid, "VmHWM"),
                memoryKiB(pid, "VmRSS"));
    server.terminate();
    server.waitForFinished();
    return 0;
}
