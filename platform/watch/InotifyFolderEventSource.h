#pragma once

#include "platform/watch/FolderEventSource.h"

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class ProblemReporter;
class FolderPoller;
class QSocketNotifier;

// FolderEventSource on Linux inotify. One inotify instance per start, read on
// the main thread; every directory of every tree has its own watch, sub-folders
// that appear later included. What inotify cannot serve (trees on network
// filesystems, the parts beyond a reached watch or instance limit) is polled,
// and reported the same way.
class InotifyFolderEventSource : public QObject, public FolderEventSource {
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
    QString describe() const override;

    void setReporter(ProblemReporter *reporter) { reporter_ = reporter; }
    // Trees listed here (by the text given to start) are polled even on a local
    // filesystem; applies from the next start.
    void setPolledPaths(const QStringList &paths) { polledPaths_ = paths; }
    // How often polled folders are listed; applies from the next start.
    void setPollInterval(int milliseconds) { pollIntervalMs_ = milliseconds; }

    bool isWatching() const { return watching_; }
    // Kernel watches in use (shared ones counted once).
    int watchCount() const { return static_cast<int>(watches_.size()); }
    // Folders checked by polling instead of by watches.
    qsizetype polledFolderCount() const;
    // A batch whose latency has run out is waiting for the event loop to come
    // back to its top level.
    bool holdsBatch() const { return held_; }
    // Whether any of its timers runs; none does while nothing is polled or
    // pending, so an idle watch costs no CPU.
    bool hasActiveTimer() const;
    // Changes read but not delivered yet (one per directory).
    qsizetype pendingCount() const { return pending_.size(); }

private:
    InotifyFolderEventSource();

    enum class Role : std::uint8_t {
        Folder,   // a directory of a tree, the root included
        Ancestor, // a folder on the path to a root: only its own moves and deletion count
        Entry,    // a folder where one named entry coming or going matters: the
                  // next step towards a root that is gone, or the link a root
                  // was given as
    };

    // One role a kernel watch plays. A watch is shared when trees overlap or a
    // folder is listed twice, so each descriptor keeps a chain of roles and is
    // removed only when the last one goes.
    struct Node {
        int wd = -1;
        std::uint32_t tree = 0;
        Role role = Role::Folder;
        Node *parent = nullptr;
        Node *firstChild = nullptr;
        Node *nextSibling = nullptr;
        Node *nextSameWatch = nullptr;
        // Entry name in the parent folder; for an Entry role the name whose
        // appearance is awaited.
        std::string name;
    };

    enum class TreeMode : std::uint8_t { Events, Polled, Missing };

    struct Tree {
        QString given; // as passed to start, less one trailing "/"
        TreeMode mode = TreeMode::Missing;
        QString pollReason; // why a tree is polled, for describe
        Node *root = nullptr;
        std::vector<Node *> guards;
    };

    struct PendingMove {
        std::uint32_t cookie;
        Node *node;
    };

    enum class Limit : std::uint8_t { None, Watches, Instances, Descriptors };

    void onReadable();
    // Reads until the queue is empty; false when the read failed for good.
    bool readAll(int maximumBuffers);
    void handleEvent(int wd, std::uint32_t mask, std::uint32_t cookie, const char *name);
    void handleFolderRole(Node *node, std::uint32_t mask, std::uint32_t cookie, const char *name);
    void handleOverflow();
    void settleMoves();

    void armTree(std::uint32_t tree, bool reportFound, int attempt = 0);
    void resetTree(std::uint32_t tree);
    void dropTree(std::uint32_t tree);
    // Watches folder and every folder above it for their own moves and deletion.
    void addGuards(std::uint32_t tree, std::string folder);
    // Watches folder for the coming and going of its entry name.
    bool addEntryGuard(std::uint32_t tree, const std::string &folder, const std::string &name,
                       std::uint32_t mask);
    // Waits for a missing root; true when the awaited entry is already there.
    bool armMissing(std::uint32_t tree);

    // Adds the watch for folder name in parent, then lists and recurses.
    Node *addFolder(Node *parent, const std::string &name, std::string &fsPath, bool reportFound);
    void addChildren(Node *node, std::string &fsPath, bool reportFound);
    void reconcile(Node *node, std::string &fsPath);
    Node *findChild(Node *parent, const char *name) const;
    void attach(Node *parent, Node *child);
    void detach(Node *child);
    void dropSubtree(Node *node);
    void linkWatch(Node *node);
    void unlinkWatch(Node *node);
    int addWatch(const std::string &fsPath, std::uint32_t mask);
    void noteWatchFailure(int error, Node *parent, const std::string &name, const std::string &fsPath,
                          bool reportFound);
    void noteLimit(Limit limit);

    std::string fsPathOf(const Node *node) const;
    QString reportPathOf(const Node *node) const;
    bool isAncestor(const Node *candidate, const Node *node) const;

    void addChange(const QString &path);
    void onLatencyExpired();
    void deliver();

    FolderEventHandler *handler_ = nullptr;
    ProblemReporter *reporter_ = nullptr;
    double latency_ = 0.5;
    QStringList polledPaths_;
    int pollIntervalMs_;

    bool watching_ = false;
    int fd_ = -1;
    std::unique_ptr<QSocketNotifier> notifier_;
    std::unique_ptr<FolderPoller> poller_;
    std::vector<Tree> trees_;
    // Real path of each tree's root folder; kept apart from Tree so that the
    // hot path that builds file-system paths finds it at once.
    std::vector<std::string> realRoots_;
    QHash<int, Node *> watches_;
    std::vector<PendingMove> moves_;
    std::vector<std::uint64_t> buffer_; // 8-byte words keep inotify_event aligned

    QStringList pending_;
    QSet<QString> pendingSet_;
    bool held_ = false;
    QTimer latencyTimer_;
    QTimer holdTimer_;
    QTimer moveTimer_;
    // Bumped by stop: a delivery in progress ends when it sees a new value.
    std::uint64_t generation_ = 0;

    Limit limit_ = Limit::None;
    QString limitText_;    // the reporter's words
    QString limitSummary_; // describe's words
};
