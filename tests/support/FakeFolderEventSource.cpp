/*
 * Stands in for a folder watch in tests: calls such as start and pause are logged and kept as
 * plain state, and changes reach the handler through handOver, which sends one event per path and
 * then the end of the batch. Queued paths wait in pending_ for a flush; paths delivered during a
 * pause wait in held_ for a flush or the last resume. A stop, or an update to no paths, drops both
 * lists.
 */
#include "support/FakeFolderEventSource.h"

#include <QTimer>

void FakeFolderEventSource::setHandler(FolderEventHandler *handler)
{
    handler_ = handler;
    calls.append(QStringLiteral("setHandler"));
}

void FakeFolderEventSource::setLatency(double seconds)
{
    calls.append(QStringLiteral("setLatency ") + QString::number(seconds));
}

bool FakeFolderEventSource::flushPending()
{
    calls.append(QStringLiteral("flush"));
    if (!watching_)
        return false;
    // Held paths go first and a path in both lists goes once: held a, b and pending b, c make the
    // one batch a, b, c. Both lists are emptied before the handler runs, so what it queues
    // meanwhile waits for the next flush. A pause does not hold a flush back.
    QStringList batch = std::exchange(held_, {});
    for (const QString &path : std::exchange(pending_, {})) {
        if (!batch.contains(path))
            batch.append(path);
    }
    if (!batch.isEmpty())
        handOver(batch);
    return true;
}

void FakeFolderEventSource::pause()
{
    calls.append(QStringLiteral("pause"));
    ++pauses_;
}

void FakeFolderEventSource::resume()
{
    calls.append(QStringLiteral("resume"));
    // Pauses nest: after two, the first resume leaves 1 and returns, the second reaches 0. A
    // resume without a pause must not take the count below zero.
    if (pauses_ == 0 || --pauses_ > 0 || held_.isEmpty())
        return;
    QTimer::singleShot(0, &queue_, [this] {
        // Checked again, since a new pause, a flush or a stop may have come before the event loop
        // got here.
        if (pauses_ == 0 && !held_.isEmpty())
            handOver(std::exchange(held_, {}));
    });
}

bool FakeFolderEventSource::stop()
{
    calls.append(QStringLiteral("stop"));
    pending_.clear();
    held_.clear();
    // True only if a watch was running; paths_ keeps its last list.
    return std::exchange(watching_, false);
}

bool FakeFolderEventSource::start(const QStringList &paths)
{
    calls.append(QStringLiteral("start ") + paths.join(QLatin1Char('|')));
    if (paths.isEmpty() || watching_)
        return false;
    watching_ = true;
    paths_ = paths;
    return true;
}

bool FakeFolderEventSource::update(const QStringList &paths)
{
    calls.append(QStringLiteral("update ") + paths.join(QLatin1Char('|')));
    if (paths.isEmpty()) {
        pending_.clear();
        held_.clear();
        watching_ = false;
        paths_.clear();
        return false;
    }
    // Pending changes stay, as the real source keeps them.
    watching_ = true;
    paths_ = paths;
    return true;
}

QString FakeFolderEventSource::describe() const
{
    return QStringLiteral("fake watch of ") + paths_.join(QStringLiteral(", "));
}

void FakeFolderEventSource::deliverBatch(const QStringList &paths)
{
    if (pauses_ > 0) {
        // Repeats merge while paused; otherwise paths pass on as given.
        for (const QString &path : paths) {
            if (!held_.contains(path))
                held_.append(path);
        }
        return;
    }
    handOver(paths);
}

void FakeFolderEventSource::handOver(const QStringList &paths)
{
    if (!handler_)
        return;
    for (const QString &path : paths)
        handler_->handleFolderEvent(this, path);
    handler_->folderEventBatchEnded(this);
}

WatchState FakeFolderEventSource::watchState(const QString &path) const
{
    if (!watching_ || !paths_.contains(path))
        return {};
    return states.value(path, WatchState{WatchState::Mode::Events, {}, 0, {}});
}

void FakeFolderEventSource::setSkipped(const QString &root, const SkippedFolders &skipped)
{
    skippedRules.insert(root, skipped);
}
