// The page's side of the local report: it hands its fields to the report builder.

#include "core/version.h"
#include "page/certificate.h"
#include "page/local_report.h"
#include "page/prototype_page_state.h"

std::string PrototypePageState::_buildLocalReportMarkdown() {
    return local_report::_buildLocalReportMarkdown(localReportInputsOf(*this));
}

std::string PrototypePageState::_appendAdvisorySection(std::string markdown) {
    return local_report::_appendAdvisorySection(markdown, _testResults);
}

Json PrototypePageState::_buildCertificate(const std::string& reportMarkdown) const {
    certificate::CertificateContext context;
    context.verdict = _roundVerdict;
    context.applicationVersion = ostraneVersionText();
    context.reportMarkdown = reportMarkdown;
    return certificate::buildCertificate(localReportInputsOf(*this), context);
}
