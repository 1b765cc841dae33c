#pragma once

// The dashboard area that the wizard hands the window over to. During the 900 ms reveal its content
// fades in; afterwards it stays as it is.

#include <QWidget>

class PrototypePageState;

class DashboardReveal : public QWidget {
public:
    explicit DashboardReveal(PrototypePageState& state, QWidget* parent = nullptr);

    // Applies the page's reveal value (0 at the start of the hand-over, 1 at its end).
    void refresh();
    double revealValue() const { return _reveal; }
    // The dashboard itself, or none while there is no dashboard to show.
    QWidget* dashboard() const { return _dashboard; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    PrototypePageState& _state;
    QWidget* _dashboard = nullptr;
    double _reveal = -1;
};
