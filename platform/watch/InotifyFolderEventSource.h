#pragma once

#include "platform/watch/ChangeBatcher.h"
#include "platform/watch/FolderEventSource.h"
#include "platform/watch/InotifyLimit.h"
#include "platform/watch/MissingRootWaiter.h"
#include "platform/watch/PendingMoves.h"
#include "platform/watch/RootGuards.h"
#include "platform/watch/WatchTree.h"

#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class ProblemReporter;
class FolderPoller;
class MountTableWatch;
class QSocketNotifier;

// FolderEventSource on Linux inotify. One inotify instance per start, read on
// the main thread; every directory of every tree has its own watch, sub-folders
// that appear later included. What inotify cannot serve (trees on network
// filesystems, the parts beyond a reached watch or instance limit) is polled,
// and reported the same way. Folders missing or closed at start are waited for
// through the folders above them and the mount table.
class InotifyFolderEventSource : public QObject, public FolderEventSource, private WatchTree::Observer {
    Q_OBJECT
public:
    // A source that is not watching. reporter, when given, hears once about each
    // system limit a start runs into; it must outlive the source.
    static std::unique_ptr<InotifyFolderEventSource> create(ProblemReporter *reporter = nullptr);
    ~InotifyFolderEventSource() override;

    void setHandler(FolderEventHandler *handler) override;
    void setLatency(double seconds) override;
    bool flushPending() override;
    bool stop() override;
    bool start(const QStringList &paths) override;
    bool update(const QStringList &paths) override;
    QString describe() const override;
    WatchState watchState(const QString &path) const override;
    void setSkipped(const QString &root, const SkippedFolders &skipped) override;

    void setReporter(ProblemReporter *reporter) { reporter_ = reporter; }
    // Trees listed here (by the text given to start) are polled even on a local
    // filesystem; applies to trees armed from now on.
    void setPolledPaths(const QStringList &paths) { polledPaths_ = paths; }
    // How often polled folders are listed at most; a tree whose walk costs more
    // is listed less often. Applies from the next start.
    void setPollInterval(int milliseconds) { pollIntervalMs_ = milliseconds; }

    bool isWatching() const { return watching_; }
    // Kernel watches in use (shared ones counted once).
    int watchCount() const { return watches_.watchCount(); }
    // Folders checked by polling instead of by watches; a polled tree counts
    // as its root alone until its first listing is done.
    qsizetype polledFolderCount() const;
    // Whether every polled tree has had its first listing, which is taken on
    // the poller's thread.
    bool polledFoldersListed() const;
    void pause() override { batch_.pause(); }
    void resume() override { batch_.resume(); }
    bool isPaused() const { return batch_.isPaused(); }
    // A batch whose latency has run out is held by a pause.
    bool holdsBatch() const { return batch_.holds(); }
    // Whether any of its timers runs; none does while nothing is polled or
    // pending, so an idle watch costs no CPU.
    bool hasActiveTimer() const;
    // Changes read but not delivered yet (one per directory).
    qsizetype pendingCount() const { return batch_.count(); }

private:
    InotifyFolderEventSource();

    using Node = WatchTree::Node;
    using Role = WatchTree::Role;

    enum class TreeMode : std::uint8_t { Events, Polled, Missing };

    struct Tree {
        TreeMode mode = TreeMode::Missing;
        QString pollReason; // why a tree is polled, for describe
    };

    // Opens the instance and the poller for a first list.
    void begin();

    void onReadable();
    // A disk mounted or unmounted: missing trees may be there now, and a
    // watched root may now lie under a mount that covers what was watched.
    void onMountsChanged();
    // Reads until the queue is empty; false when the read failed for good.
    bool readAll(int maximumBuffers);
    void handleEvent(int wd, std::uint32_t mask, std::uint32_t cookie, const char *name);
    void handleFolderRole(Node *node, std::uint32_t mask, std::uint32_t cookie, const char *name);
    void handleOverflow();
    // Drops a folder of a tree, or one waiting for its move to end.
    void dropFolder(Node *folder);

    void armTree(std::uint32_t tree, bool reportFound, int attempt = 0);
    void pollTree(std::uint32_t tree, const QString &reason, bool reportFound);
    void resetTree(std::uint32_t tree);
    void dropTree(std::uint32_t tree);
    // Waits for a missing root; true when the awaited entry is already there.
    bool armMissing(std::uint32_t tree);

    void folderChanged(const Node *folder) override;
    void watchFailed(int error, const Node *parent, const std::string &name, const std::string &fsPath,
                     bool reportFound) override;
    void noteLimit(InotifyLimit::Kind limit);

    void addChange(const QString &path);
    WatchState stateOf(std::uint32_t tree) const;
    // How long a change in the tree's polled part may take to be seen, for describe.
    QString pollDelay(std::uint32_t tree) const;

    FolderEventHandler *handler_ = nullptr;
    ProblemReporter *reporter_ = nullptr;
    double latency_ = 0.5;
    QStringList polledPaths_;
    // By the listed path without a trailing "/"; kept across stop and start,
    // and for a path no longer listed, so a folder listed again keeps its rule.
    QHash<QString, SkippedFolders> skipped_;
    int pollIntervalMs_;

    bool watching_ = false;
    WatchTree watches_;
    RootGuards guards_;
    MissingRootWaiter waiter_;
    std::unique_ptr<QSocketNotifier> notifier_;
    std::unique_ptr<MountTableWatch> mounts_;
    std::unique_ptr<FolderPoller> poller_;
    // By the watch tree's numbers; a removed tree's slot waits for reuse.
    std::vector<Tree> trees_;
    // The listed trees in list order.
    std::vector<std::uint32_t> order_;
    PendingMoves moves_;
    QTimer moveTimer_;
    ChangeBatcher batch_;

    // The first limit a start ran into; each is reported once.
    std::optional<InotifyLimit::Kind> limit_;
    QString limitSummary_; // describe's words
};
