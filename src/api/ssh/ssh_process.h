#pragma once

// Helpers shared by the native-path source files of SshClient.

#include <QByteArray>
#include <QCoroTask>
#include <QFileInfo>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

class QProcess;

namespace ssh_detail {

// The program could not be started at all (missing, not executable).
class ProcessStartError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

std::shared_ptr<QProcess> makeProcess();
QCoro::Task<void> waitForExit(std::shared_ptr<QProcess> process);
QCoro::Task<bool> connectLoopback(int port);
std::string trimmedUtf8(const QByteArray& bytes);
std::string orNone(const std::optional<std::string>& value);
// " [home=…, cfg=…, exe=…]": where a native run looked for its settings, for its error messages.
std::string lastRunDetails(const std::optional<std::string>& home, const std::optional<std::string>& cfg,
                           const std::string& exe);

}  // namespace ssh_detail
