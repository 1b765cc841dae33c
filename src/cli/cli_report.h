#pragma once

// Writes the report where --report says: PDF through the application's export (cover, body pages,
// headers and footers), or the markdown itself for a path ending in ".md". The file appears only when
// complete (temporary name, then rename). Throws ReportExportError with the reason.

#include <string>

void writeCliReport(const std::string& path, const std::string& markdown, const std::string& sessionId);
