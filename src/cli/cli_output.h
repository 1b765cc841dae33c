#pragma once

// What ostrane-cli prints: the page's event log as it grows (oldest line first), or with --json one
// JSON object per line on standard output. Messages for the operator about the command itself go to
// standard error in both forms, so that standard output stays machine-readable.

#include <ostream>
#include <string>

#include "core/json.h"

struct ValidationEvent;
struct NodeProgressCount;

class CliOutput {
public:
    CliOutput(std::ostream& out, std::ostream& err, bool json) : _out(out), _err(err), _json(json) {}

    bool json() const { return _json; }

    // One line of the page's event log.
    void logLine(const std::string& line);
    // One validation event as the page received it (printed with --json only; the log shows its message).
    void event(const ValidationEvent& event);
    // The counts of a many-node phase (printed with --json only; the log shows them as a line).
    void progress(const NodeProgressCount& count);
    // A line of the command-line front end itself (the report's path, the outcome).
    void info(const std::string& line, Json fields = Json::object());
    // The developers' diagnostic console.
    void console(const std::string& line);
    // What went wrong, for the operator.
    void error(const std::string& message);
    // The last line: the outcome and the exit status.
    void result(Json fields);

private:
    void _writeJson(Json object);

    std::ostream& _out;
    std::ostream& _err;
    bool _json;
};
