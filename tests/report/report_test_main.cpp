#include <gtest/gtest.h>

#include <QApplication>

int main(int argc, char** argv) {
    // Painting text needs a GUI application; the offscreen platform needs no display (also for discovery).
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
