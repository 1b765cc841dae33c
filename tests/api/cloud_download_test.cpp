#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "api/cloud/cloud_client.h"
#include "core/errors.h"
#include "server_kit/http_server.h"
#include "support/run_task.h"

using server_kit::Response;
using testing_support::runTask;
namespace fs = std::filesystem;

namespace {

std::string pattern(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 4096) & 0xff);
    return bytes;
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Serves the same archive as the cloud does, with faults chosen by the test.
class ArchiveServer {
public:
    ArchiveServer() {
        server.route("GET", "/api/v1/container/{id}/download", [this](const server_kit::Request& r) {
            ++requests;
            if (r.params.at("id") != "c1") return Response::error(404, "no such container");
            if (status != 200) return Response::text("failed", status);
            Response response = Response::text(archive, 200, "application/x-tar");
            if (breakAfter) response.breakAfterBytes = breakAfter;
            if (pauseMs) {
                // Sends half, then goes silent for a while, then the rest.
                auto sent = std::make_shared<int>(0);
                auto half = archive.substr(0, archive.size() / 2), rest = archive.substr(archive.size() / 2);
                const auto pause = pauseMs;
                response.body.clear();
                response.contentLength = archive.size();
                response.stream = [sent, half, rest, pause](std::string& chunk) {
                    if (*sent == 2) return false;
                    if (*sent == 1) std::this_thread::sleep_for(std::chrono::milliseconds(pause));
                    chunk = (*sent)++ == 0 ? half : rest;
                    return true;
                };
            }
            return response;
        });
        server.route("GET", "/api/v1/model/{id}/files/{name...}", [this](const server_kit::Request& r) {
            ++requests;
            lastFileName = r.params.at("name");
            lastPath = r.path;
            if (r.params.at("id") != "m1") return Response::error(404, "no such model");
            Response response;
            response.contentType = "application/octet-stream";
            auto left = std::make_shared<int>(3);
            response.stream = [left](std::string& chunk) {
                if (*left == 0) return false;
                chunk = "part" + std::to_string(4 - (*left)--) + ";";
                return true;
            };
            return response;
        });
        server.start();
    }

    server_kit::Server server;
    std::string archive = pattern(3 * 1024 * 1024 + 17);
    int status = 200;
    std::uint64_t breakAfter = 0;
    int pauseMs = 0;
    std::atomic<int> requests{0};
    std::string lastFileName;
    std::string lastPath;
};

QCoro::Task<std::vector<QByteArray>> collect(QCoro::AsyncGenerator<QByteArray> chunks) {
    std::vector<QByteArray> out;
    QCORO_FOREACH(const QByteArray& chunk, chunks) { out.push_back(chunk); }
    co_return out;
}

// Takes the first chunk and drops the stream while the body is still coming.
QCoro::Task<QByteArray> firstChunk(QCoro::AsyncGenerator<QByteArray> chunks) {
    auto it = co_await chunks.begin();
    co_return it == chunks.end() ? QByteArray() : *it;
}

}  // namespace

TEST(CloudDownload, StreamsIntoAPartFileAndRenamesWhenComplete) {
    ArchiveServer archives;
    QTemporaryDir dir;
    const fs::path destination = fs::path(dir.path().toStdString()) / "new" / "folder" / "c1.tar";
    CloudClient client(archives.server.baseUrl());
    runTask(client.downloadContainerTarToFile("c1", destination.string()));
    EXPECT_EQ(readFile(destination), archives.archive);
    EXPECT_FALSE(fs::exists(destination.string() + ".part"));

    // A later complete download replaces the earlier file.
    archives.archive = pattern(1000);
    runTask(client.downloadContainerTarToFile("c1", destination.string()));
    EXPECT_EQ(readFile(destination), archives.archive);
}

TEST(CloudDownload, FailuresLeaveNoPartFileAndKeepTheEarlierArchive) {
    ArchiveServer archives;
    QTemporaryDir dir;
    const fs::path destination = fs::path(dir.path().toStdString()) / "c1.tar";
    {
        std::ofstream earlier(destination, std::ios::binary);
        earlier << "earlier archive";
    }
    SystemClock clock;
    CloudClient::Settings settings;
    settings.requestStall = Ms(200);
    CloudClient client(archives.server.baseUrl(), clock, settings);

    struct Case {
        std::string name;
        std::string id;
        int status;
        std::uint64_t breakAfter;
        int pauseMs;
        std::string detail;  // prefix
        std::optional<int> statusCode;
    };
    const std::vector<Case> cases = {
        {"404", "c2", 200, 0, 0, "Container tar for c2 not available on server", 404},
        {"500", "c1", 500, 0, 0, "GET container/c1/download failed: 500", 500},
        {"201", "c1", 201, 0, 0, "GET container/c1/download failed: 201", 201},
        {"broken midway", "c1", 200, 1024 * 1024, 0,
         "Streaming download for container c1 failed: ", std::nullopt},
        {"stalled midway", "c1", 200, 0, 800,
         "Streaming download for container c1 failed: TimeoutException: GET ", std::nullopt},
    };
    for (const auto& c : cases) {
        archives.status = c.status;
        archives.breakAfter = c.breakAfter;
        archives.pauseMs = c.pauseMs;
        try {
            runTask(client.downloadContainerTarToFile(c.id, destination.string()));
            ADD_FAILURE() << c.name << ": no error";
        } catch (const CloudException& e) {
            EXPECT_EQ(e.detail().rfind(c.detail, 0), 0u) << c.name << ": " << e.detail();
            EXPECT_EQ(e.statusCode(), c.statusCode) << c.name;
        }
        EXPECT_EQ(readFile(destination), "earlier archive") << c.name;
        EXPECT_FALSE(fs::exists(destination.string() + ".part")) << c.name;
    }

    // Slow but flowing: the stall limit never fires while bytes come.
    archives.status = 200;
    archives.breakAfter = 0;
    archives.pauseMs = 120;
    runTask(client.downloadContainerTarToFile("c1", destination.string()));
    EXPECT_EQ(readFile(destination), archives.archive);
}

TEST(CloudDownload, WriteFailureRemovesThePartFile) {
    ArchiveServer archives;
    QTemporaryDir dir;
    // The destination's parent is a file: the folder cannot be made.
    const fs::path blocker = fs::path(dir.path().toStdString()) / "blocker";
    std::ofstream(blocker) << "x";
    CloudClient client(archives.server.baseUrl());
    try {
        runTask(client.downloadContainerTarToFile("c1", (blocker / "c1.tar").string()));
        ADD_FAILURE() << "no error";
    } catch (const CloudException& e) {
        EXPECT_EQ(e.detail().rfind("Streaming download for container c1 failed: ", 0), 0u) << e.detail();
        EXPECT_FALSE(e.statusCode());
    }
    EXPECT_EQ(fs::directory_iterator(dir.path().toStdString())->path(), blocker);
}

TEST(CloudModelStream, StartsOnlyWhenIteratedAndPassesChunksInOrder) {
    ArchiveServer archives;
    CloudClient client(archives.server.baseUrl());
    auto chunks = client.streamModelFile("m1", "sub dir/w#1.bin");
    testing_support::spinUntil([] { return false; }, Ms(100));
    EXPECT_EQ(archives.requests.load(), 0);
    const auto received = runTask(collect(std::move(chunks)));
    QByteArray all;
    for (const auto& c : received) all += c;
    EXPECT_EQ(all, QByteArray("part1;part2;part3;"));
    EXPECT_EQ(archives.lastFileName, "sub dir/w#1.bin");
    EXPECT_EQ(archives.lastPath, "/api/v1/model/m1/files/sub%20dir/w%231.bin");

    // A consumer may stop early; the client stays usable.
    EXPECT_TRUE(runTask(firstChunk(client.streamModelFile("m1", "w.bin"))).startsWith("part1"));
    EXPECT_FALSE(runTask(collect(client.streamModelFile("m1", "w.bin"))).empty());

    try {
        runTask(collect(client.streamModelFile("m2", "a/b.bin")));
        ADD_FAILURE() << "no error";
    } catch (const CloudException& e) {
        EXPECT_STREQ(e.what(), "CloudException: GET model file m2/a/b.bin failed: 404");
        EXPECT_EQ(e.statusCode(), 404);
    }
}
