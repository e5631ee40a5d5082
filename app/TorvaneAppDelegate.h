#pragma once

#include "app/FolderOptionsEditing.h"
#include "app/FolderPauses.h"
#include "app/FolderTableView.h"
#include "app/MainWindow.h"
#include "app/OpenPanel.h"
#include "platform/Services.h"
#include "platform/desktop/Workspace.h"
#include "platform/process/FolderCompilers.h"
#include "platform/watch/FolderEventSource.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QStringList>
#include <QVariant>

#include <functional>
#include <memory>
#include <optional>

class QMessageBox;
class QMimeData;
class QThread;
class Watcher;
class WatcherListController;

// The application's controller: owns the event source, stores and restores the
// folder list, restarts watching whenever the list changes, hands change events
// to the records they concern, and carries out the user's edits of the list.
class TorvaneAppDelegate : public QObject,
                           public FolderEventHandler,
                           public TableDropDataSource,
                           public OpenPanelDelegate,
                           public FolderCompilers::Question {
    Q_OBJECT
public:
    using EventSourceFactory = std::function<std::unique_ptr<FolderEventSource>()>;

    TorvaneAppDelegate(const Services &services, Workspace *workspace, EventSourceFactory makeEventSource,
                       QObject *parent = nullptr);
    ~TorvaneAppDelegate() override;

    MainWindow *window() const { return window_; }
    void setWindow(MainWindow *window) { window_ = window; }
    WatcherListController *paths() const { return paths_; }
    void setPaths(WatcherListController *paths) { paths_ = paths; }
    FolderTableView *table() const { return table_; }
    void setTable(FolderTableView *table) { table_ = table; }
    FolderEventSource *eventSource() const { return events_.get(); }

    void applicationDidFinishLaunching();
    void save();
    void watch();
    void handleFolderEvent(FolderEventSource *source, const QString &path) override;
    void folderEventBatchEnded(FolderEventSource *source) override;

    void addFolder(QObject *sender);
    void deleteFolder(QObject *sender);
    void editFolder(QObject *sender);
    void doubleClicked(QObject *sender);
    // Opens a source file in the editor the settings name, at position where
    // the editor takes one: a link in the log, a click on a notification.
    void openSource(const QString &path, const std::optional<SourcePosition> &position);
    Qt::DropAction validateDrop(QTableView *table, const QMimeData *info, int row,
                                DropOperation operation) override;
    bool acceptDrop(QTableView *table, const QMimeData *info, int row, DropOperation operation) override;

    // Whether folders chosen in Add Folder are still being counted, before
    // they join the list.
    bool isAddingFolders() const { return !counts_.isEmpty(); }
    // Adds each folder (absolute paths) as Add Folder adds what is chosen:
    // named on the command line, or handed over by a later launch.
    void addFolderPaths(const QStringList &folders);

    // Pause Compiling: every folder's compiles held, or let go, each folder
    // that changed meanwhile scanned once. Kept across a restart.
    void setCompilingPaused(bool paused);
    bool isCompilingPaused() const;
    // The selected folders paused, or resumed, one by one; kept across a
    // restart.
    void pauseFolders(QObject *sender);
    void resumeFolders(QObject *sender);
    // Every source of the selected folders compiled, whatever its date.
    void compileAllNow(QObject *sender);
    // Folder Options… for the one folder selected; the dialog stays open
    // over the window while the list goes on.
    void editFolderOptions(QObject *sender);
    // The window's folder commands enabled for the selection, and Pause
    // Compiling checked as it is.
    void validateFolderActions();

    void browseNode(QObject *sender);
    void browseCoffee(QObject *sender);
    void browseEditor(QObject *sender);
    bool shouldEnableURL(OpenPanel *panel, const QUrl &url) override;
    QString refusalReason(OpenPanel *panel, const QUrl &url) override;
    // Asks, in a box of its own that waits for no one, whether the folder's
    // own compiler may run; "Use the default compiler" is the default.
    void askToRunOwnCompiler(const QString &folder, const QString &package, const QString &version) override;

private:
    void runToolChooser(bool forNode);
    // Runs panel modally, with the change events held until it closes.
    int runChooser(OpenPanel &panel);
    // Points panel at what value names: its folder with the file chosen, the
    // nearest folder of it that is there, or else where program is on PATH.
    static void startChooserAt(OpenPanel &panel, const std::optional<QString> &value, const QString &program);
    static std::optional<QStringList> droppedPaths(const QMimeData *info);
    bool isFolder(const QString &path) const;
    // Where the folder chooser opens: the parent of the folder added last, or
    // the first of the usual project folders in home that is there, or home.
    QString folderChooserStart() const;
    // The user's answer about folder's own compiler; a yes compiles the
    // folder again with it.
    void answerOwnCompiler(const QString &folder, bool mayRun);
    void pausesChanged();
    // A tool's path changed: the folders with sources no tool could compile
    // scan again.
    void settingChanged(const QString &key);
    // The first listed record whose path is folder; none when it is not listed.
    Watcher *recordAt(const QString &folder) const;
    // The records whose folder is path or lies above it, in list order.
    QList<Watcher *> recordsConcerning(const QString &path);

    QPointer<MainWindow> window_;
    WatcherListController *paths_ = nullptr;
    QPointer<FolderTableView> table_;
    std::unique_ptr<FolderEventSource> events_;
    bool browseNode_ = false;

    Services services_;
    Workspace *workspace_;
    EventSourceFactory makeEventSource_;
    // Records scanned for the batch being delivered: a scan walks the whole
    // tree, so more changed folders in it add nothing.
    QSet<const Watcher *> scannedInBatch_;
    // Normalized folder path -> positions in the list, rebuilt when the list is
    // no longer the one it was built from, so an event costs lookups along its
    // own path rather than a pass over every record.
    QList<Watcher *> indexedList_;
    QHash<QString, QList<qsizetype>> recordsByPath_;
    FolderPauses pauses_;
    FolderOptionsEditing folderOptions_;
    // The counts of folders being added that are still running.
    QSet<QThread *> counts_;
    // The questions about a folder's own compiler still open.
    QList<QPointer<QMessageBox>> compilerQuestions_;
};
