#include "cloud/sync_jobs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace zarvo_cloud {

namespace {

std::runtime_error systemError(const std::string& what, const std::filesystem::path& path) {
    return std::runtime_error(what + " " + path.string() + ": " + std::strerror(errno));
}

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

std::optional<double> SyncState::progress() const {
    if (bytesTotal == 0) return std::nullopt;
    return std::min(1.0, static_cast<double>(bytesDone) / static_cast<double>(bytesTotal));
}

void SyncJob::setTotal(std::uint64_t bytes) {
    std::lock_guard lock(_owner._mutex);
    _owner._states[_key].bytesTotal = bytes;
}

void SyncJob::_count(std::uint64_t bytes) {
    std::lock_guard lock(_owner._mutex);
    _owner._states[_key].bytesDone += bytes;
}

void SyncJob::copyFile(const std::filesystem::path& from, const std::filesystem::path& to) {
    Fd in{::open(from.c_str(), O_RDONLY | O_CLOEXEC)};
    if (in.fd < 0) throw systemError("cannot open", from);
    Fd out{::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644)};
    if (out.fd < 0) throw systemError("cannot create", to);
    std::vector<char> buffer(1 << 20);
    const auto started = std::chrono::steady_clock::now();
    std::uint64_t copied = 0;
    for (;;) {
        if (stopRequested()) throw std::runtime_error("sync stopped");
        const auto n = ::read(in.fd, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw systemError("cannot read", from);
        }
        if (n == 0) break;
        for (ssize_t written = 0; written < n;) {
            const auto w = ::write(out.fd, buffer.data() + written, static_cast<std::size_t>(n - written));
            if (w < 0) {
                if (errno == EINTR) continue;
                throw systemError("cannot write", to);
            }
            written += w;
        }
        copied += static_cast<std::uint64_t>(n);
        _count(static_cast<std::uint64_t>(n));
        if (_owner._bytesPerSecond) {
            // Sleep until the copy is back under the rate; a stop request wakes it.
            const auto due =
                started + std::chrono::duration<double>(static_cast<double>(copied) /
                                                        static_cast<double>(_owner._bytesPerSecond));
            std::unique_lock lock(_owner._mutex);
            _owner._wake.wait_until(lock, _stop, due, [] { return false; });
        }
    }
    if (::fsync(out.fd) != 0) throw systemError("cannot flush", to);
}

SyncJobs::~SyncJobs() { stopAll(); }

bool SyncJobs::start(const std::string& key, std::function<void(SyncJob&)> work) {
    std::lock_guard lock(_mutex);
    auto& state = _states[key];
    if (state.running) return false;
    state = SyncState{};
    state.running = true;
    if (auto old = _threads.find(key); old != _threads.end()) {
        old->second.join();  // finished: its state was not running
        _threads.erase(old);
    }
    _threads.emplace(key, std::jthread([this, key, work = std::move(work)](std::stop_token stop) {
                         SyncJob job(*this, key, stop);
                         std::string error;
                         try {
                             work(job);
                         } catch (const std::exception& e) {
                             error = e.what();
                         }
                         std::lock_guard done(_mutex);
                         auto& s = _states[key];
                         s.running = false;
                         s.error = error;
                     }));
    return true;
}

void SyncJobs::fail(const std::string& key, const std::string& error) {
    std::lock_guard lock(_mutex);
    auto& state = _states[key];
    if (state.running) return;
    state = SyncState{};
    state.error = error;
}

std::optional<SyncState> SyncJobs::state(const std::string& key) const {
    std::lock_guard lock(_mutex);
    const auto it = _states.find(key);
    if (it == _states.end()) return std::nullopt;
    return it->second;
}

void SyncJobs::stopAll() {
    std::map<std::string, std::jthread> threads;
    {
        std::lock_guard lock(_mutex);
        threads.swap(_threads);
        for (auto& [key, thread] : threads) thread.request_stop();
    }
    _wake.notify_all();
    threads.clear();  // joins
}

}  // namespace zarvo_cloud
