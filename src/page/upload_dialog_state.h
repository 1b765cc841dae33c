#pragma once

// The dashboard's upload dialog without its widgets: its own draft and error line, separate from
// the wizard's. The GUI dialog draws it; ostrane-cli and tests drive it directly.

#include <QObject>
#include <QCoroTask>
#include <memory>
#include <optional>
#include <string>

#include "page/ip_list_file.h"
#include "page/page_host.h"

class IpUploadDialogState : public QObject {
    Q_OBJECT

public:
    explicit IpUploadDialogState(PageHost& host, QObject* parent = nullptr);
    ~IpUploadDialogState() override;

    std::optional<IpUploadDraft> draft;
    std::optional<std::string> error;

    // "Choose File": the file chooser, then the same rule as the wizard step.
    QCoro::Task<void> chooseFile();
    // "Upload": the draft to close the dialog with; without one, the error line asks for a file.
    std::optional<IpUploadDraft> upload();

signals:
    void changed();

private:
    PageHost& _host;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};
