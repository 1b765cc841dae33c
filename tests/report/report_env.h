#pragma once

// A HOME and a temporary folder of the test's own, so no test writes into the real Downloads folder;
// the previous values come back when it ends.

#include <QByteArray>
#include <QDir>
#include <QTemporaryDir>
#include <optional>

class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<QByteArray> value) : _name(name) {
        if (qEnvironmentVariableIsSet(name)) _previous = qgetenv(name);
        value ? qputenv(name, *value) : qunsetenv(name);
    }
    ~ScopedEnv() { _previous ? qputenv(_name, *_previous) : qunsetenv(_name); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* _name;
    std::optional<QByteArray> _previous;
};

struct ReportFolders {
    QTemporaryDir root;
    QString home = root.filePath("home");
    QString downloads = home + "/Downloads";
    QString temp = root.filePath("tmp");
    ScopedEnv homeEnv{"HOME", home.toUtf8()};
    ScopedEnv tempEnv{"TMPDIR", temp.toUtf8()};

    ReportFolders() {
        QDir().mkpath(home);
        QDir().mkpath(temp);
    }
    void makeDownloads() const { QDir().mkpath(downloads); }
};
