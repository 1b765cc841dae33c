#include "ui/ip_upload_dialog.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

#include "ui/app_icons.h"
#include "ui/glass_button.h"
#include "ui/text_label.h"
#include "ui/theme.h"
#include "ui/wizard_button.h"

namespace {

// Dialogs have a transparent background and corners of radius 20.
class DialogCard : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(Qt::white);
        p.drawRoundedRect(QRectF(rect()), 20, 20);
    }
};

}  // namespace

IpUploadDialog::IpUploadDialog(PageHost& host, QWidget* window) : QWidget(window), _state(host) {
    setObjectName("ipUploadDialog");
    setFocusPolicy(Qt::StrongFocus);
    const LGTheme& theme = LGTheme::standard();

    _card = new DialogCard(this);
    _card->setObjectName("ipUploadCard");
    _card->setFixedWidth(cardWidth);
    auto* column = new QVBoxLayout(_card);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(0);

    column->addWidget(
        textLabel("Upload IP List File", sansStyle(18, 700, theme.textPrimary), _card, "title"));
    column->addSpacing(6);
    auto* hint = textLabel("Choose a .txt or .csv file with one IP or hostname per line.",
                           sansStyle(13, 400, theme.textSecondary), _card, "hint");
    hint->setWordWrap(true);
    column->addWidget(hint);
    column->addSpacing(18);

    auto* choose = new GlassButton(
        "Choose File", [this] { _state.chooseFile(); }, _card);
    choose->setObjectName("chooseFileButton");
    choose->setIcon(app_icons::uploadFile());
    choose->setTint(theme.textPrimary);
    choose->setExpand(true);
    column->addWidget(choose);

    _draftBox = new QWidget(_card);
    auto* draftColumn = new QVBoxLayout(_draftBox);
    draftColumn->setContentsMargins(0, 14, 0, 0);
    draftColumn->setSpacing(2);
    _fileName = textLabel({}, sansStyle(13, 600, theme.textPrimary), _draftBox, "draftFileName");
    _count = textLabel({}, sansStyle(12, 400, theme.textSecondary), _draftBox, "draftCount");
    draftColumn->addWidget(_fileName);
    draftColumn->addWidget(_count);
    column->addWidget(_draftBox);

    _error = textLabel({}, sansStyle(12, 500, theme.red), _card, "errorLine");
    _error->setWordWrap(true);
    _error->setContentsMargins(0, 12, 0, 0);
    column->addWidget(_error);
    column->addSpacing(22);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(12);
    auto* cancelButton = new GlassButton(
        "Cancel", [this] { cancel(); }, _card);
    cancelButton->setObjectName("cancelButton");
    cancelButton->setTint(theme.textPrimary);
    cancelButton->setExpand(true);
    auto* uploadButton = new WizardButton(
        "Upload", [this] { upload(); }, _card);
    uploadButton->setObjectName("uploadButton");
    buttons->addWidget(cancelButton, 1);
    buttons->addWidget(uploadButton, 1);
    column->addLayout(buttons);

    connect(&_state, &IpUploadDialogState::changed, this, [this] { _refresh(); });
    window->installEventFilter(this);
    _refresh();
    hide();
}

void IpUploadDialog::open() {
    setGeometry(parentWidget()->rect());
    _refresh();
    show();
    raise();
    setFocus(Qt::OtherFocusReason);
}

void IpUploadDialog::cancel() { _close(std::nullopt); }

void IpUploadDialog::upload() {
    // Without a draft the state shows "Please choose a file first." and the dialog stays.
    if (std::optional<IpUploadDraft> draft = _state.upload()) _close(std::move(draft));
}

void IpUploadDialog::_close(std::optional<IpUploadDraft> result) {
    if (_closed) return;
    _closed = true;
    _result = std::move(result);
    hide();
    emit closed();
}

void IpUploadDialog::_refresh() {
    _draftBox->setVisible(_state.draft.has_value());
    if (_state.draft) {
        _fileName->setText(QString::fromStdString(_state.draft->fileName));
        _count->setVisible(_state.draft->ipCount.has_value());
        if (_state.draft->ipCount)
            _count->setText(QStringLiteral("Detected IPs: %1").arg(*_state.draft->ipCount));
    }
    _error->setVisible(_state.error.has_value());
    _error->setText(QString::fromStdString(_state.error.value_or("")));
    _card->adjustSize();
    _card->move((width() - _card->width()) / 2, (height() - _card->height()) / 2);
}

void IpUploadDialog::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), LGTheme::standard().scrim);
}

void IpUploadDialog::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        cancel();
        return;
    }
    QWidget::keyPressEvent(event);
}

// The backdrop takes every click, so nothing behind the dialog can be reached while it is open.
void IpUploadDialog::mousePressEvent(QMouseEvent* event) { event->accept(); }

bool IpUploadDialog::eventFilter(QObject* watched, QEvent* event) {
    if (watched == parentWidget() && event->type() == QEvent::Resize) {
        setGeometry(parentWidget()->rect());
        _refresh();
    }
    return QWidget::eventFilter(watched, event);
}
