#include "support/FakeFolderEventSource.h"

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
    const QStringList pending = std::exchange(pending_, {});
    if (!pending.isEmpty())
        deliverBatch(pending);
    return true;
}

bool FakeFolderEventSource::stop()
{
    calls.append(QStringLiteral("stop"));
    pending_.clear();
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
