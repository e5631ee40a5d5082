#pragma once

#include "platform/files/SkippedFolders.h"

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QString>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

// The fallback for folders inotify cannot watch: it lists each folder of its
// regions and compares a digest of the entries (name, inode, size, modification
// time, type) with the previous pass, reporting every folder whose digest
// changed. The passes run on a thread of their own, so that a large polled
// tree never blocks the window; what changed is reported on the poller's own
// thread, as inotify's events are. Nothing here waits for a walk: adding a
// region, asking for a pass and taking what was found all return at once, so
// a polled network share never holds the window. Each region is paced by what its own walk
// costs, and the thread rests long enough after every walk to stay within
// about a twentieth of one core however many regions there are. The thread
// waits without a timer while there is nothing to poll.
class FolderPoller : public QObject {
    Q_OBJECT
public:
    // Called with the report path of each folder that changed, in walk order.
    using Report = std::function<void(const QString &path)>;

    explicit FolderPoller(Report report, QObject *parent = nullptr);
    ~FolderPoller() override;

    static constexpr int defaultIntervalMs = 2000;
    // The shortest time between two passes over a region.
    void setInterval(int milliseconds);
    int interval() const { return intervalMs_; }

    // Polls the tree at fsPath (its subfolder links are not followed) from now
    // on, naming its folders reportPath plus their relative names. The first
    // listing is taken on the polling thread, before any other walk; a change
    // made from the call on is reported all the same: a folder the listing
    // finds changed since the call (by the change times of its entries and its
    // own) is reported, and so is a root that was there at the call and is
    // gone. A change a moment before the call may be reported too. A folder
    // that changes while the listing reads it is read again, so that what the
    // listing reports is not reported again by the next pass. With
    // reportFound every folder the listing finds is reported instead, as for a
    // folder that has just appeared. owner groups regions so that they can be
    // dropped together. A region that is not keepWhenGone is dropped, after
    // reporting its root, once its root has gone: that part of the tree is
    // then handled by whoever watches the root's parent. The folders skipped
    // leaves alone below fsPath are not listed: a change in them is not
    // reported, nor is one of a file it leaves alone. skipped is the rule of
    // the listed folder, which fsPath lies in at relativeRoot ("/"-separated,
    // empty for the listed folder itself).
    void addRegion(int owner, const QByteArray &fsPath, const QString &reportPath, bool keepWhenGone,
                   bool reportFound, const SkippedFolders &skipped = SkippedFolders(),
                   const QByteArray &relativeRoot = QByteArray());
    void removeRegions(int owner);
    // owner's regions follow skipped from their next walk on: a folder it
    // lets in is reported as found, one it now leaves alone is no longer
    // listed, and a region inside what it leaves alone is dropped.
    void setSkipped(int owner, const SkippedFolders &skipped);

    // Asks for a pass over every region at once, first listings first; returns
    // at once with a number for passDone.
    std::uint64_t askForPass();
    // Whether the pass asked for as pass is over; what it found is then
    // reported by the next reportFound.
    bool passDone(std::uint64_t pass) const;
    // Whether every region has its first listing.
    bool listed() const;
    // Reports now what the walks have found so far and not yet reported; what
    // a walk under way finds comes later, through the event loop.
    void reportFound();

    int regionCount() const;
    qsizetype folderCount() const;
    qsizetype folderCount(int owner) const;
    bool hasRegion(const QByteArray &fsPath) const;
    // Whether passes are scheduled, which they are while there is a region.
    bool timerActive() const { return regionCount() > 0; }
    // How long a change in owner's regions may take to be seen, in
    // milliseconds: the interval, or longer where walking the trees costs more
    // than the share of a core polling may take.
    int delayMs(int owner) const;
    // Walks finished so far, on the polling thread; readable from any thread,
    // so a caller can tell that polling goes on while its own thread is busy.
    std::uint64_t walkCount() const { return walks_; }

private:
    using Digests = QHash<QByteArray, quint64>;
    using Clock = std::chrono::steady_clock;

    struct Region {
        std::uint64_t id = 0;
        int owner = 0;
        QByteArray fsPath;
        QString reportPath;
        SkippedFolders skipped;
        QByteArray relativeRoot;
        bool keepWhenGone = false;
        // Relative path ("" for the root) -> digest; a missing root is digest 0.
        // Empty while the thread walks the region.
        Digests digests;
        // The root counts until the first listing tells.
        qsizetype folders = 1;
        bool walking = false;
        // Until the first listing, what it must report: every folder, or
        // those changed since the region was added (at addedAt, on the clock
        // of change times), and the root when it was there then and is not.
        bool listed = false;
        bool reportAll = false;
        bool rootWasThere = false;
        timespec addedAt{};
        Clock::time_point due;
        Clock::duration cost{};
    };

    // What one walk found, waiting to be reported on the poller's thread.
    struct Found {
        std::uint64_t region = 0;
        std::vector<QByteArray> changed; // relative paths
        bool rootGone = false;
    };

    // The digests of the tree; with since, changed gets the folders whose
    // entries or own change time are not older than since.
    static Digests snapshot(const QByteArray &fsPath, const SkippedFolders &skipped,
                            const QByteArray &relativeRoot, const std::atomic<bool> *cancel,
                            const timespec *since = nullptr, std::vector<QByteArray> *changed = nullptr);
    static QString reportPathOf(const QString &reportPath, const QByteArray &relative);
    Clock::duration periodOf(const Region &region) const;
    void run();
    // Walks the region at index, with the lock let go meanwhile.
    void walk(std::unique_lock<std::mutex> &lock, std::size_t index);
    void ensureThread();

    Report report_;
    int intervalMs_ = defaultIntervalMs;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable passDone_;
    std::vector<Region> regions_;
    std::vector<Found> found_;
    std::uint64_t nextId_ = 1;
    // askForPass asks for a pass over everything.
    std::uint64_t passesAsked_ = 0;
    std::uint64_t passesDone_ = 0;
    // After a walk the thread waits until here before the next, so that its
    // share of a core stays small.
    Clock::time_point restUntil_;
    bool reportPosted_ = false;
    std::atomic<bool> ending_{false};
    std::atomic<std::uint64_t> walks_{0};
    std::thread thread_;
};
