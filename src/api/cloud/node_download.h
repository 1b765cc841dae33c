#pragma once

// A node fetching a file from the cloud service itself (the NFS hub downloads container archives
// straight to the share). The service's token and the certificate authorities the application trusts
// travel on the SSH connection's standard input, never in the command line, which every user of the
// node can read in the process list.

#include <QByteArray>
#include <string>

// The shell script that downloads url to destination (through destination.part, renamed when whole)
// with curl, or wget where curl fails, and prints DOWNLOAD_OK. It reads nodeDownloadInput on its input.
std::string nodeDownloadScript(const std::string& url, const std::string& destination);

// authorization: a whole header line ("Authorization: Bearer …"), or empty for none; authoritiesPem:
// PEM certificates to trust besides the node's own, or empty.
QByteArray nodeDownloadInput(const std::string& authorization, const std::string& authoritiesPem);
