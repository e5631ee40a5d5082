#include "app/ApplicationMain.h"

#include "app/TorvaneApplication.h"

#include <QApplication>
#include <QIcon>

int applicationMain(int argc, char **argv)
{
    QApplication application(argc, argv);
    // The icon lives in a static library, which the linker would otherwise drop.
    Q_INIT_RESOURCE(app);
    QApplication::setOrganizationName(QStringLiteral("Torvane"));
    QApplication::setApplicationName(QStringLiteral("Torvane"));
    QApplication::setApplicationDisplayName(QStringLiteral("Torvane"));
    QApplication::setDesktopFileName(QStringLiteral("torvane"));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/icons/torvane.png")));
    // Compiling goes on with every window closed; Quit ends it.
    QApplication::setQuitOnLastWindowClosed(false);

    TorvaneApplication torvane;
    torvane.start();
    return application.exec();
}
