// The page's side of the local report: it hands its fields to the report builder.

#include "page/local_report.h"
#include "page/prototype_page_state.h"

std::string PrototypePageState::_buildLocalReportMarkdown() {
    return local_report::_buildLocalReportMarkdown(localReportInputsOf(*this));
}

std::string PrototypePageState::_appendAdvisorySection(std::string markdown) {
    return local_report::_appendAdvisorySection(markdown, _testResults);
}
