// The container archive download: streamed to "{destination}.part", renamed only when complete, so
// the destination only ever holds a whole archive.

#include <QFile>
#include <QUrl>
#include <filesystem>

#include "api/cloud/cloud_client.h"
#include "core/errors.h"

namespace {

class PartFile {
public:
    explicit PartFile(std::string path) : _path(std::move(path)), _file(QString::fromStdString(_path)) {}
    ~PartFile() { discard(); }

    void open() {
        if (!_file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered))
            throw std::runtime_error("cannot open " + _path + ": " + _file.errorString().toStdString());
    }
    void write(const QByteArray& bytes) {
        if (_file.write(bytes) != bytes.size())
            throw std::runtime_error("cannot write " + _path + ": " + _file.errorString().toStdString());
    }
    void finish(const std::string& destination) {
        if (!_file.flush())
            throw std::runtime_error("cannot flush " + _path + ": " + _file.errorString().toStdString());
        _file.close();
        if (_file.error() != QFileDevice::NoError)
            throw std::runtime_error("cannot close " + _path + ": " + _file.errorString().toStdString());
        std::filesystem::remove(destination);
        std::filesystem::rename(_path, destination);
        _done = true;
    }
    // Closes (ignoring errors) and deletes the partial file unless it became the destination.
    void discard() {
        if (_done) return;
        _done = true;
        if (_file.isOpen()) _file.close();
        std::error_code ignored;
        std::filesystem::remove(_path, ignored);
    }

private:
    std::string _path;
    QFile _file;
    bool _done = false;
};

}  // namespace

QCoro::Task<void> CloudClient::_download(std::string containerId, std::string destination) {
    const auto path = "/api/v1/container/" +
                      QUrl::toPercentEncoding(QString::fromStdString(containerId)).toStdString() +
                      "/download";
    auto stream = co_await _http->open(_request("GET", path));
    if (stream->status() == 404) {
        throw CloudException("Container tar for " + containerId + " not available on server", 404);
    }
    if (stream->status() != 200) {
        throw CloudException(
            "GET container/" + containerId + "/download failed: " + std::to_string(stream->status()),
            stream->status());
    }

    PartFile part(destination + ".part");
    std::exception_ptr failure;
    try {
        const auto parent = std::filesystem::path(destination).parent_path();
        if (!parent.empty()) std::filesystem::create_directories(parent);
        part.open();
        while (auto chunk = co_await stream->read()) part.write(*chunk);
        part.finish(destination);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        part.discard();
        stream.reset();
        throw CloudException(
            "Streaming download for container " + containerId + " failed: " + errorText(failure),
            std::nullopt);
    }
}
