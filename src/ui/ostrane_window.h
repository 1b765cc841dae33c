#pragma once

// The application's one window: frameless with a transparent background, its own window buttons,
// dragged by any free spot and, once resizable, resized from its edges. It owns the page state and
// the desktop's PageHost.

#include <QWidget>
#include <memory>

#include "core/clock.h"
#include "ui/gui_page_host.h"

class OstraneApi;
class PrototypePageState;
class PrototypePage;
class WindowButtons;

class OstraneWindow : public QWidget {
public:
    static constexpr QSize initialSize{480, 340};

    // Nothing is contacted here; the facade is only built.
    OstraneWindow(std::unique_ptr<OstraneApi> api, std::string cloudBaseUrl, Clock& clock = systemClock(),
                  QWidget* parent = nullptr);
    ~OstraneWindow() override;

    // The page's initialisation: the reveal controller and the first fit of the window to the wizard.
    void startPage();

    PrototypePageState& state() const { return *_state; }
    PrototypePage* page() const { return _page; }
    GuiPageHost& host() { return _host; }
    bool isResizable() const { return _host.windowResizable(); }

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    GuiPageHost _host;
    std::unique_ptr<PrototypePageState> _state;
    PrototypePage* _page = nullptr;
    WindowButtons* _buttons = nullptr;
};
