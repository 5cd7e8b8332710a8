#include <QCoreApplication>
#include <gtest/gtest.h>

// The bus client of the test bed needs an application object and its event
// loop on the main thread.
int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    QCoreApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
