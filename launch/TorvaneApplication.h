#pragma once

#include "app/AboutBox.h"
#include "app/CompileWaitIndicator.h"
#include "app/EditorLaunchReporter.h"
#include "app/MainWindow.h"
#include "app/PreferencesDialog.h"
#include "app/TorvaneAppDelegate.h"
#include "app/WatcherListController.h"
#include "app/WindowPlacement.h"
#include "desktop/DesktopWorkspace.h"
#include "launch/RealServices.h"
#include "log/LogWindow.h"

#include <QMenu>
#include <QObject>
#include <QStringList>
#include <QTimer>

#include <memory>
#include <optional>

class QSystemTrayIcon;

// Everything the running application is made of, wired together: the real
// services, the windows, the controller and the tray icon. The process entry
// makes one inside its QApplication; tests make one the same way, with their
// own parts in place of the desktop's.
class TorvaneApplication : public QObject {
    Q_OBJECT
public:
    struct Options {
        RealServices::Replacements replacements;
        // Whether a tray icon is shown; unset: when the desktop has a tray.
        std::optional<bool> tray;
    };

    TorvaneApplication() : TorvaneApplication(Options{}) {}
    explicit TorvaneApplication(const Options &options);
    // Tells the process runner that the windows it reports to are gone.
    ~TorvaneApplication() override;

    // Shows the main window and has the controller restore the folder list
    // once the event loop runs.
    void start();

    // Ends the application: the running compile is stopped, every window
    // closes, and the event loop returns 0. No window can refuse.
    void quit();
    // Shows the main window in front, as a second launch asks for.
    void presentMainWindow();
    // Adds the folders as Add Folder does, once the stored list is restored
    // and no compile or modal chooser holds the event loop.
    void addFolders(const QStringList &folders);

    RealServices &real() { return real_; }
    MainWindow &mainWindow() { return mainWindow_; }
    LogWindow &logWindow() { return logWindow_; }
    PreferencesDialog &preferences() { return *preferences_; }
    AboutBox &aboutBox() { return *aboutBox_; }
    TorvaneAppDelegate &controller() { return controller_; }
    WatcherListController &paths() { return paths_; }
    CompileWaitIndicator &waitIndicator() { return waitIndicator_; }
    bool hasTray() const { return tray_ != nullptr; }
    QSystemTrayIcon *tray() const { return tray_.get(); }
    QMenu &trayMenu() { return trayMenu_; }
    // Tells an editor that could not start, over the window it was asked for from.
    EditorLaunchReporter &editorProblems() { return editorProblems_; }

    // What the tray icon's tooltip says: "Torvane — 4 folders, 1 failing",
    // with "compiling" or "paused" when one of those holds.
    static QString statusText(int folders, int failing, bool compiling, bool paused);
    // The same for the application as it stands.
    QString statusText() const;

private:
    RealServices real_;
    EditorLaunchReporter editorProblems_;
    DesktopWorkspace workspace_;
    // The log window registers itself as the log target as it is built,
    // before anything can report.
    LogWindow logWindow_;
    MainWindow mainWindow_;
    WatcherListController paths_;
    TorvaneAppDelegate controller_;
    CompileWaitIndicator waitIndicator_;
    // Both are the main window's children, which centres them on it and keeps
    // them above it; the window deletes them.
    PreferencesDialog *preferences_ = nullptr;
    AboutBox *aboutBox_ = nullptr;
    // After the windows, so that each is remembered while it is still whole.
    WindowPlacement mainPlacement_;
    WindowPlacement logPlacement_;
    QMenu trayMenu_;
    std::unique_ptr<QSystemTrayIcon> tray_;
    bool quitting_ = false;
    bool launched_ = false;
    QStringList pendingFolders_;

    void addPendingFolders();
    // Remove and Open in Editor, which need folders to act on.
    void enableSelectionCommands();
    void showStatus();
    void makeTray();
    // Compile All Now and the pauses, in the menus, the tray and the rows'
    // menu.
    void wireFolderCommands();
};
