#include "platform/watch/ChangeBatcher.h"

#include <utility>

ChangeBatcher::ChangeBatcher(Deliver deliverPath, BatchEnded batchEnded, QObject *parent)
    : QObject(parent), deliver_(std::move(deliverPath)), batchEnded_(std::move(batchEnded))
{
    latencyTimer_.setSingleShot(true);
    latencyTimer_.setTimerType(Qt::PreciseTimer);
    connect(&latencyTimer_, &QTimer::timeout, this, &ChangeBatcher::onLatencyExpired);
}

void ChangeBatcher::add(const QString &path)
{
    if (pendingSet_.contains(path))
        return;
    pendingSet_.insert(path);
    pending_.append(path);
    // Started by the first change after a quiet spell and never restarted:
    // a steady stream of saves still gets delivered every latency.
    if (!latencyTimer_.isActive())
        latencyTimer_.start();
}

void ChangeBatcher::onLatencyExpired()
{
    // Batches that ran out during a pause wait together; a folder in both is
    // handed over once.
    for (const QString &path : std::as_const(pending_)) {
        if (!dueSet_.contains(path)) {
            dueSet_.insert(path);
            due_.append(path);
        }
    }
    pending_.clear();
    pendingSet_.clear();
    if (pauses_ == 0)
        deliverPaths(std::exchange(due_, QStringList()));
}

void ChangeBatcher::resume()
{
    if (pauses_ == 0 || --pauses_ > 0)
        return;
    if (due_.isEmpty() || heldPosted_)
        return;
    heldPosted_ = true;
    QMetaObject::invokeMethod(this, &ChangeBatcher::deliverHeld, Qt::QueuedConnection);
}

void ChangeBatcher::deliverHeld()
{
    heldPosted_ = false;
    // Paused again before the loop came round: the batches wait for that
    // pause to end too.
    if (pauses_ == 0)
        deliverPaths(std::exchange(due_, QStringList()));
}

void ChangeBatcher::deliver()
{
    latencyTimer_.stop();
    QStringList batch = std::exchange(due_, QStringList());
    for (const QString &path : std::as_const(pending_)) {
        if (!dueSet_.contains(path))
            batch.append(path);
    }
    pending_.clear();
    pendingSet_.clear();
    deliverPaths(batch);
}

void ChangeBatcher::deliverPaths(const QStringList &batch)
{
    dueSet_.clear();
    if (batch.isEmpty())
        return;
    const std::uint64_t generation = generation_;
    for (const QString &path : batch) {
        deliver_(path);
        // Whoever heard the path cleared the batcher: the rest goes with it.
        if (generation != generation_)
            break;
    }
    if (batchEnded_)
        batchEnded_();
}

void ChangeBatcher::clear()
{
    ++generation_;
    due_.clear();
    dueSet_.clear();
    pending_.clear();
    pendingSet_.clear();
    latencyTimer_.stop();
}
