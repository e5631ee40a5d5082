#pragma once

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>
#include <vector>

// The fallback for folders inotify cannot watch: every interval it lists each
// folder of its regions and compares a digest of the entries (name, inode, size,
// modification time, type) with the previous pass, reporting every folder whose
// digest changed. Its timer runs only while it has a region, so it costs nothing
// when every tree has real events.
class FolderPoller : public QObject {
    Q_OBJECT
public:
    // Called with the report path of each folder that changed, in walk order.
    using Report = std::function<void(const QString &path)>;

    explicit FolderPoller(Report report, QObject *parent = nullptr);
    ~FolderPoller() override;

    static constexpr int defaultIntervalMs = 2000;
    // Applies to the next pass already scheduled.
    void setInterval(int milliseconds);
    int interval() const { return timer_.interval(); }

    // Polls the tree at fsPath (its subfolder links are not followed) from now
    // on, naming its folders reportPath plus their relative names. The first
    // listing is taken now; with reportFound every folder it finds is reported,
    // as for a folder that has just appeared. owner groups regions so that they
    // can be dropped together. A region that is not keepWhenGone is dropped,
    // after reporting its root, once its root has gone: that part of the tree is
    // then handled by whoever watches the root's parent.
    void addRegion(int owner, const QByteArray &fsPath, const QString &reportPath, bool keepWhenGone,
                   bool reportFound);
    void removeRegions(int owner);

    // One pass over every region at once, reporting what changed since the last.
    void pollNow();

    int regionCount() const { return static_cast<int>(regions_.size()); }
    qsizetype folderCount() const;
    qsizetype folderCount(int owner) const;
    bool hasRegion(const QByteArray &fsPath) const;
    bool timerActive() const { return timer_.isActive(); }

private:
    struct Region {
        int owner = 0;
        QByteArray fsPath;
        QString reportPath;
        bool keepWhenGone = false;
        // Relative path ("" for the root) -> digest; a missing root is digest 0.
        QHash<QByteArray, quint64> digests;
    };

    static QHash<QByteArray, quint64> snapshot(const QByteArray &fsPath);
    QString reportPathOf(const Region &region, const QByteArray &relative) const;
    void updateTimer();

    Report report_;
    std::vector<Region> regions_;
    QTimer timer_;
};
