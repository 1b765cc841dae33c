#include "cli/cli_output.h"

#include "api/node_progress.h"
#include "coordinator/validation_event.h"

void CliOutput::_writeJson(Json object) {
    // Replacement of invalid UTF-8 keeps one odd byte in a remote output from losing the whole line.
    _out << object.dump(-1, ' ', false, Json::error_handler_t::replace) << '\n' << std::flush;
}

void CliOutput::logLine(const std::string& line) {
    if (_json) {
        _writeJson(Json{{"kind", "log"}, {"line", line}});
        return;
    }
    _out << line << '\n' << std::flush;
}

void CliOutput::event(const ValidationEvent& event) {
    if (_json) _writeJson(Json{{"kind", "event"}, {"event", event.toJson()}});
}

void CliOutput::progress(const NodeProgressCount& count) {
    if (!_json) return;
    Json object{{"kind", "progress"}, {"phase", count.phase}};
    if (!count.item.empty()) object["item"] = count.item;
    object["done"] = count.done;
    object["total"] = count.total;
    object["failed"] = count.failed;
    _writeJson(std::move(object));
}

void CliOutput::info(const std::string& line, Json fields) {
    if (_json) {
        Json object{{"kind", "info"}, {"line", line}};
        object.update(fields);
        _writeJson(std::move(object));
        return;
    }
    _out << line << '\n' << std::flush;
}

void CliOutput::console(const std::string& line) { _err << line << '\n' << std::flush; }

void CliOutput::error(const std::string& message) {
    _err << "ostrane-cli: " << message << '\n' << std::flush;
}

void CliOutput::result(Json fields) {
    if (!_json) return;
    Json object{{"kind", "result"}};
    object.update(fields);
    _writeJson(std::move(object));
}
