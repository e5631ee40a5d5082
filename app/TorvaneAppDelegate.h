#pragma once

#include "app/FolderTableView.h"
#include "app/MainWindow.h"
#include "app/OpenPanel.h"
#include "platform/Services.h"
#include "platform/watch/FolderEventSource.h"

#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QVariant>

#include <functional>
#include <memory>
#include <optional>

class QMimeData;
class WatcherListController;
class Workspace;

// The application's controller: owns the event source, stores and restores the
// folder list, restarts watching whenever the list changes, hands change events
// to the records they concern, and carries out the user's edits of the list.
class TorvaneAppDelegate : public QObject,
                           public FolderEventHandler,
                           public TableDropDataSource,
                           public OpenPanelDelegate {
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

    void addFolder(QObject *sender);
    void deleteFolder(QObject *sender);
    void editFolder(QObject *sender);
    void doubleClicked(QObject *sender);
    Qt::DropAction validateDrop(QTableView *table, const QMimeData *info, int row,
                                DropOperation operation) override;
    bool acceptDrop(QTableView *table, const QMimeData *info, int row, DropOperation operation) override;

    void browseNode(QObject *sender);
    void browseCoffee(QObject *sender);
    void browseEditor(QObject *sender);
    bool shouldEnableURL(OpenPanel *panel, const QUrl &url) override;

private:
    void restoreWatchers(const QByteArray &stored);
    // Sets a stored list that cannot be restored aside under the first free
    // "watchers.unreadable" key, and says so.
    void keepUnreadable(const QVariant &stored, const QString &why);
    void runToolChooser(bool forNode);
    static std::optional<QStringList> droppedPaths(const QMimeData *info);
    bool isFolder(const QString &path) const;

    QPointer<MainWindow> window_;
    WatcherListController *paths_ = nullptr;
    QPointer<FolderTableView> table_;
    std::unique_ptr<FolderEventSource> events_;
    bool browseNode_ = false;

    Services services_;
    Workspace *workspace_;
    EventSourceFactory makeEventSource_;
    // How many scans are running right now. A record's compile waits in a
    // nested event loop, and the folder list must not change under the walk.
    int scanDepth_ = 0;
};
