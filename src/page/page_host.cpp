#include "page/page_host.h"

#include <QDebug>

void PageHost::consoleLog(const std::string& line) { qDebug().noquote() << QString::fromStdString(line); }
