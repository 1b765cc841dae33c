// Placeholder until the local report builder lands (it replaces this file as a whole): without it a
// report that the cloud could not write says so plainly instead of pretending to certify anything.

#include "page/prototype_page_state.h"

std::string PrototypePageState::_buildLocalReportMarkdown() {
    return "# GPU Cluster Performance & Validation Report\n\nSession: " + _sessionId +
           "\n\nThe cloud service returned no report and this build has no local report builder.\n";
}

std::string PrototypePageState::_appendAdvisorySection(std::string markdown) { return markdown; }
