#pragma once

// The dashboard's upload dialog: a 400 px card over a half-transparent dark backdrop that covers the
// window. It keeps its own draft and error line (IpUploadDialogState), separate from the wizard's.

#include <QWidget>
#include <optional>

#include "page/upload_dialog_state.h"

class QLabel;
class GlassButton;
class WizardButton;

class IpUploadDialog : public QWidget {
    Q_OBJECT

public:
    static constexpr int cardWidth = 400;

    IpUploadDialog(PageHost& host, QWidget* window);

    // Shows the dialog over the whole window and takes the keyboard focus.
    void open();
    // The draft it was closed with; none after "Cancel".
    const std::optional<IpUploadDraft>& result() const { return _result; }
    IpUploadDialogState& state() { return _state; }

    // "Cancel" and "Upload", as the buttons do.
    void cancel();
    void upload();

signals:
    void closed();

protected:
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void _refresh();
    void _close(std::optional<IpUploadDraft> result);

    IpUploadDialogState _state;
    std::optional<IpUploadDraft> _result;
    bool _closed = false;
    QWidget* _card = nullptr;
    QWidget* _draftBox = nullptr;
    QLabel* _fileName = nullptr;
    QLabel* _count = nullptr;
    QLabel* _error = nullptr;
};
