#include <gtest/gtest.h>

#include <QGuiApplication>

int main(int argc, char** argv) {
    // The PDF report lays out text: a GUI application on the offscreen platform, as ostrane-cli uses.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
