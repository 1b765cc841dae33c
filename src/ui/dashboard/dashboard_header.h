#pragma once

#include <QWidget>

class GlassChip;
class QBoxLayout;
class QLabel;
class PrototypePageState;

// Logo, product title with its version badge, tagline and the session chip. Below 600 wide the chip
// moves to a line of its own.
class DashboardHeader : public QWidget {
public:
    static constexpr int narrowBelow = 600;

    explicit DashboardHeader(QWidget* parent = nullptr);
    void refresh(const PrototypePageState& state);
    void setNarrow(bool narrow);
    bool isNarrow() const { return _narrow; }
    GlassChip* sessionChip() const { return _sessionChip; }

private:
    bool _narrow = false;
    QBoxLayout* _topRow;
    QWidget* _chips;
    GlassChip* _sessionChip;
};

// The logo image from the application's resources (38 x 38).
QPixmap zarvoLogo();
