#pragma once

// Checks a certificate file with scripts/validate-certificate (the schema in docs/ plus the
// agreements between its parts), as an operator's pipeline would. The test binary needs
// OSTRANE_SOURCE_DIR defined.

#include <QProcess>
#include <QString>
#include <string>
#include <vector>

struct CertificateCheck {
    int exitCode = -1;
    std::string problems;  // what the validator printed
    bool valid() const { return exitCode == 0; }
};

// Several files in one run (the interpreter starts once); each problem line begins with its file's path.
inline CertificateCheck checkCertificates(const std::vector<std::string>& paths) {
    QStringList args{QStringLiteral(OSTRANE_SOURCE_DIR "/scripts/validate-certificate")};
    for (const std::string& path : paths) args << QString::fromStdString(path);
    QProcess validator;
    validator.setProcessChannelMode(QProcess::MergedChannels);
    validator.start(QStringLiteral("python3"), args);
    if (!validator.waitForFinished(60000)) return {-1, "the validator did not finish"};
    const int code = validator.exitStatus() == QProcess::NormalExit ? validator.exitCode() : -1;
    return {code, validator.readAll().toStdString()};
}

inline CertificateCheck checkCertificate(const std::string& path) { return checkCertificates({path}); }
