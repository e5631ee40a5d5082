#include "app/ApplicationMain.h"

#include "app/FolderTableView.h"
#include "app/MainWindow.h"
#include "app/PreferencesDialog.h"
#include "app/RealServices.h"
#include "app/TorvaneAppDelegate.h"
#include "app/WatcherListController.h"
#include "log/LogWindow.h"
#include "platform/desktop/DesktopWorkspace.h"

#include <QAction>
#include <QApplication>
#include <QHeaderView>
#include <QIcon>
#include <QItemSelectionModel>
#include <QMenu>
#include <QPushButton>
#include <QSortFilterProxyModel>
#include <QSystemTrayIcon>
#include <QTimer>

namespace {

void present(QWidget *window)
{
    window->showNormal();
    window->raise();
    window->activateWindow();
}

} // namespace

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

    RealServices real;
    const Services &services = real.services();
    DesktopWorkspace workspace(&real.reporter());

    // The log window registers itself as the log target as it is built,
    // before anything can report.
    LogWindow logWindow;
    MainWindow mainWindow;
    WatcherListController paths;
    TorvaneAppDelegate controller(services, &workspace, real.eventSourceFactory());
    controller.setWindow(&mainWindow);
    controller.setPaths(&paths);
    controller.setTable(mainWindow.table());

    FolderTableView *table = mainWindow.table();
    table->setModel(paths.arrangedModel());
    // The list controller owns the selection; the one the view made is unused.
    QItemSelectionModel *viewSelection = table->selectionModel();
    table->setSelectionModel(paths.selectionModel());
    delete viewSelection;
    table->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    table->sortByColumn(-1, Qt::AscendingOrder); // content order until a header is clicked

    PreferencesDialog preferences(services.defaults, services.files, &mainWindow);
    QObject::connect(preferences.nodeChooseButton(), &QPushButton::clicked, &controller,
                     [&] { controller.browseNode(preferences.nodeChooseButton()); });
    QObject::connect(preferences.coffeeChooseButton(), &QPushButton::clicked, &controller,
                     [&] { controller.browseCoffee(preferences.coffeeChooseButton()); });
    QObject::connect(preferences.editorChooseButton(), &QPushButton::clicked, &controller,
                     [&] { controller.browseEditor(preferences.editorChooseButton()); });

    QObject::connect(mainWindow.addFolderAction(), &QAction::triggered, &controller,
                     [&] { controller.addFolder(mainWindow.addFolderAction()); });
    QObject::connect(mainWindow.removeAction(), &QAction::triggered, &controller,
                     [&] { controller.deleteFolder(mainWindow.removeAction()); });
    QObject::connect(mainWindow.openInEditorAction(), &QAction::triggered, &controller,
                     [&] { controller.editFolder(mainWindow.openInEditorAction()); });
    QObject::connect(mainWindow.preferencesAction(), &QAction::triggered, &preferences,
                     [&] { present(&preferences); });
    QObject::connect(mainWindow.showLogAction(), &QAction::triggered, &logWindow,
                     [&] { present(&logWindow); });
    QObject::connect(mainWindow.clearLogAction(), &QAction::triggered, &logWindow, &LogWindow::clear);

    // The log window offers the same way back to the folders and out.
    logWindow.addAction(mainWindow.showMainWindowAction());
    logWindow.addAction(mainWindow.quitAction());
    logWindow.addAction(mainWindow.clearLogAction());

    std::unique_ptr<QSystemTrayIcon> tray;
    QMenu trayMenu;
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        trayMenu.addAction(mainWindow.showMainWindowAction());
        trayMenu.addAction(mainWindow.showLogAction());
        trayMenu.addSeparator();
        trayMenu.addAction(mainWindow.quitAction());
        tray = std::make_unique<QSystemTrayIcon>(QApplication::windowIcon());
        tray->setToolTip(QStringLiteral("Torvane"));
        tray->setContextMenu(&trayMenu);
        QObject::connect(tray.get(), &QSystemTrayIcon::activated, &mainWindow, [&](auto reason) {
            if (reason == QSystemTrayIcon::Trigger)
                present(&mainWindow);
        });
        tray->show();
        mainWindow.setHidesOnClose(true);
    }

    mainWindow.show();
    QTimer::singleShot(0, &controller, [&controller] { controller.applicationDidFinishLaunching(); });
    return application.exec();
}
