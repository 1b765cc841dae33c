#pragma once

// Background copies from the source folder into the store, one thread per running job. Files are
// written under a temporary name and renamed when complete, so a reader never sees a partial file
// under its final name.

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

namespace zarvo_cloud {

struct SyncState {
    bool running = false;
    std::string error;  // of the last finished run; empty when it succeeded
    std::uint64_t bytesDone = 0;
    std::uint64_t bytesTotal = 0;  // 0 while unknown
    std::optional<double> progress() const;
};

class SyncJobs;

// Handed to a job's work function.
class SyncJob {
public:
    bool stopRequested() const { return _stop.stop_requested(); }
    void setTotal(std::uint64_t bytes);
    // Copies one file to `to` (which must not exist yet), counting bytes and honouring the rate
    // limit; throws std::runtime_error on failure or stop.
    void copyFile(const std::filesystem::path& from, const std::filesystem::path& to);

private:
    friend class SyncJobs;
    SyncJob(SyncJobs& owner, std::string key, std::stop_token stop)
        : _owner(owner), _key(std::move(key)), _stop(stop) {}
    void _count(std::uint64_t bytes);
    SyncJobs& _owner;
    std::string _key;
    std::stop_token _stop;
};

class SyncJobs {
public:
    explicit SyncJobs(std::uint64_t bytesPerSecond = 0) : _bytesPerSecond(bytesPerSecond) {}
    ~SyncJobs();
    SyncJobs(const SyncJobs&) = delete;
    SyncJobs& operator=(const SyncJobs&) = delete;

    // Starts work on its own thread unless a job of that key is running; returns whether it started.
    // A throw from work becomes the job's error text.
    bool start(const std::string& key, std::function<void(SyncJob&)> work);
    // Records a failure without running anything (e.g. nothing to copy from).
    void fail(const std::string& key, const std::string& error);
    std::optional<SyncState> state(const std::string& key) const;
    // Asks every job to stop and waits for their threads.
    void stopAll();

private:
    friend class SyncJob;
    const std::uint64_t _bytesPerSecond;
    mutable std::mutex _mutex;
    std::condition_variable_any _wake;
    std::map<std::string, SyncState> _states;
    std::map<std::string, std::jthread> _threads;
};

}  // namespace zarvo_cloud
