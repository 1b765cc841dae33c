#include "api/cloud/cloud_ostrane_api.h"

#include <QDebug>

#include "coordinator/coordinator.h"
#include "coordinator/diagnostic_executor.h"
#include "core/errors.h"

CloudOstraneApi::CloudOstraneApi(std::string cloudBaseUrl, Clock& clock)
    : CloudOstraneApi(std::move(cloudBaseUrl), clock, Options{}) {}

// Nothing is contacted here: the clients connect on their first request.
CloudOstraneApi::CloudOstraneApi(std::string cloudBaseUrl, Clock& clock, Options options)
    : a2aClient(clock),
      cloudClient(std::move(cloudBaseUrl), clock),
      sshClient(clock, options.ssh),
      _clock(clock),
      _options(std::move(options)) {}

CloudOstraneApi::~CloudOstraneApi() = default;

std::string CloudOstraneApi::nodeIdFor(std::size_t position) {
    std::string number = std::to_string(position + 1);
    if (number.size() < 2) number.insert(0, 2 - number.size(), '0');
    return "gpu-node-" + number;
}

SshSettings CloudOstraneApi::_sshSettings(const std::string& host) const {
    return SshSettings{host, sshKeyFilePath, sshPassword, sshPort, sshUser};
}

void CloudOstraneApi::_requireHosts() const {
    if (uploadedHosts.empty()) throw StateError("No cluster IPs. Call submitClusterIps first.");
}

void CloudOstraneApi::_log(const std::string& line) { qDebug().noquote() << QString::fromStdString(line); }
