#pragma once

// Writes the report where --report says: PDF through the application's export (cover, body pages,
// headers and footers), the markdown itself for a path ending in ".md", or the certificate for one
// ending in ".json". The file appears only when complete (temporary name, then rename). Throws
// ReportExportError with the reason.

#include <string>

#include "core/json.h"

void writeCliReport(const std::string& path, const std::string& markdown, const std::string& sessionId,
                    const Json& certificate);
