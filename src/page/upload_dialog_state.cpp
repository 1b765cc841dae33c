#include "page/upload_dialog_state.h"

IpUploadDialogState::IpUploadDialogState(PageHost& host, QObject* parent) : QObject(parent), _host(host) {}

IpUploadDialogState::~IpUploadDialogState() { *_alive = false; }

QCoro::Task<void> IpUploadDialogState::chooseFile() {
    const auto alive = _alive;
    const std::optional<PageHost::ChosenFile> file = co_await _host.chooseFile(IpListFile::extensions);
    if (!*alive || !file) co_return;
    IpListFile::_applyChosenFile(file->name, file->contents, draft, error);
    emit changed();
}

std::optional<IpUploadDraft> IpUploadDialogState::upload() {
    if (!draft) {
        error = "Please choose a file first.";
        emit changed();
    }
    return draft;
}
