/*
 * Builds the application's objects as locals of one function, wires them together and runs the
 * event loop until Quit. The platform parts come first, then the windows and the controller that
 * use them, then the connections from menu actions to the controller and the windows. Locals are
 * destroyed in reverse order, so whatever is pointed to has to be declared before what points to
 * it.
 */
#include "platform/ApplicationMain.h"

#include "app/FolderTableView.h"
#include "app/MainWindow.h"
#include "app/PreferencesDialog.h"
#include "app/TorvaneAppDelegate.h"
#include "app/WatcherListController.h"
#include "log/LogWindow.h"
#include "platform/DBusDesktopNotifier.h"
#include "platform/DesktopWorkspace.h"
#include "platform/InotifyFolderEventSource.h"
#include "platform/PosixFileSystem.h"
#include "platform/PosixProcessRunner.h"
#include "platform/QtBeeper.h"
#include "platform/ResourceImageLibrary.h"
#include "platform/SettingsUserDefaults.h"
#include "platform/StderrConsoleLog.h"

#include <QAction>
#include <QApplication>
#include <QHeaderView>
#include <QIcon>
#include <QItemSelectionModel>
#include <QMenu>
#include <QSortFilterProxyModel>
#include <QSystemTrayIcon>
#include <QTimer>

namespace {

void present(QWidget *window)
{
    // showNormal also brings back a hidden or minimised window; one already open behind others
    // needs raise and activateWindow to come forward.
    window->showNormal();
    window->raise();
    window->activateWindow();
}

} // namespace

int applicationMain(int argc, char **argv)
{
    // No widget can be built before this. It keeps a reference to argc, which lives until this
    // function returns.
    QApplication application(argc, argv);
    // The resources live in the core library, which the linker would otherwise drop.
    Q_INIT_RESOURCE(app);
    // Default-constructed QSettings and the application folders of QStandardPaths derive from
    // these names, so they are set before any part is built.
    QApplication::setOrganizationName(QStringLiteral("Torvane"));
    QApplication::setApplicationName(QStringLiteral("Torvane"));
    QApplication::setApplicationDisplayName(QStringLiteral("Torvane"));
    QApplication::setDesktopFileName(QStringLiteral("torvane"));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/icons/torvane.png")));
    // Compiling goes on with every window closed; Quit ends it.
    QApplication::setQuitOnLastWindowClosed(false);

    StderrConsoleLog console;
    SettingsUserDefaults defaults;
    PosixProcessRunner processes;
    PosixFileSystem files;
    ResourceImageLibrary images;
    DBusDesktopNotifier notifier(&console);
    QtBeeper beeper;
    DesktopWorkspace workspace(&console);
    Services services{&defaults, &processes, &files, &images, &notifier, &console, &beeper};

    // The log window registers itself as the log target as it is built,
    // before anything can report.
    LogWindow logWindow;
    MainWindow mainWindow;
    WatcherListController paths;
    // The controller gets a factory rather than a finished source; the lambda holds console by
    // reference, so console must outlive the controller.
    TorvaneAppDelegate controller(services, &workspace, [&console] {
        return std::unique_ptr<FolderEventSource>(InotifyFolderEventSource::create(&console));
    });
    controller.setWindow(&mainWindow);
    controller.setPaths(&paths);
    controller.setTable(mainWindow.table());

    FolderTableView *table = mainWindow.table();
    // setModel gives the view a new selection model, so it has to run before that one is fetched
    // for deletion.
    table->setModel(paths.arrangedModel());
    // The list controller owns the selection; the one the view made is unused.
    QItemSelectionModel *viewSelection = table->selectionModel();
    // A view accepts only a selection model that works on its own model, and does not delete the
    // one it replaces.
    table->setSelectionModel(paths.selectionModel());
    delete viewSelection;
    table->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    table->sortByColumn(-1, Qt::AscendingOrder); // content order until a header is clicked

    // Though it has a parent, this is a local declared after mainWindow: it is destroyed first and
    // leaves the parent's children, so it is not deleted twice.
    PreferencesDialog preferences(&defaults, &files, &controller, &mainWindow);

    // The lambdas here capture locals by reference; the receiver given as context ends each
    // connection when it is destroyed.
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
    // addAction shares the same QAction without taking ownership, so its shortcut and enabled
    // state hold in both windows.
    logWindow.addAction(mainWindow.quitAction());
    logWindow.addAction(mainWindow.clearLogAction());

    // Stays null where the desktop has no tray. The icon does not own its menu, so the menu is a
    // local here too.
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
            // Other reasons, such as the right click that opens the menu, must not bring the
            // window up.
            if (reason == QSystemTrayIcon::Trigger)
                present(&mainWindow);
        });
        tray->show();
        // Set only with a tray, whose icon and menu give a way back to the hidden window.
        mainWindow.setHidesOnClose(true);
    }

    mainWindow.show();
    // A zero timer fires once exec is running, so launching starts with everything wired and the
    // event loop going.
    QTimer::singleShot(0, &controller, [&controller] { controller.applicationDidFinishLaunching(); });
    return application.exec();
}
