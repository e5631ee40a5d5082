#include "platform/desktop/LockFileSingleInstance.h"

#include <QDir>
#include <QFileInfo>

LockFileSingleInstance::LockFileSingleInstance(const QString &lockPath) : lockPath_(lockPath)
{
}

LockFileSingleInstance::~LockFileSingleInstance() = default;

SingleInstance::Claim LockFileSingleInstance::claim(const QStringList &folders)
{
    QDir().mkpath(QFileInfo(lockPath_).absolutePath());
    lock_ = std::make_unique<QLockFile>(lockPath_);
    // A lock left by an instance that died is taken over (QLockFile checks
    // whether its process still runs), never waited for.
    lock_->setStaleLockTime(0);
    if (lock_->tryLock(0))
        return Claim::First;
    if (lock_->error() != QLockFile::LockFailedError) {
        // A lock that cannot be made at all keeps nobody out; this instance
        // runs rather than none.
        return Claim::First;
    }
    qint64 pid = 0;
    QString host;
    QString application;
    lock_->getLockInfo(&pid, &host, &application);
    const QString who = pid > 0 ? QStringLiteral("Torvane is already running (process %1)").arg(pid)
                                : QStringLiteral("Torvane is already running");
    error_ =
        folders.isEmpty()
            ? who + QStringLiteral(". Without a session bus it cannot be asked to show its window; switch "
                                   "to it yourself.")
            : who + QStringLiteral(". Without a session bus it cannot be handed folders; add them in its "
                                   "window with Add Folder.");
    return Claim::NotReached;
}
