#include "platform/watch/ChangeBatcher.h"

#include <QThread>

#include <utility>

namespace {

// While a batch is held, how often to look whether the nested loop has ended.
constexpr int holdCheckMs = 25;

bool atTopLevel()
{
    // Level 1 is the application's own loop.
    return QThread::currentThread()->loopLevel() <= 1;
}

} // namespace

ChangeBatcher::ChangeBatcher(Deliver deliverPath, BatchEnded batchEnded, QObject *parent)
    : QObject(parent), deliver_(std::move(deliverPath)), batchEnded_(std::move(batchEnded))
{
    latencyTimer_.setSingleShot(true);
    latencyTimer_.setTimerType(Qt::PreciseTimer);
    connect(&latencyTimer_, &QTimer::timeout, this, &ChangeBatcher::onLatencyExpired);
    holdTimer_.setInterval(holdCheckMs);
    connect(&holdTimer_, &QTimer::timeout, this, [this] {
        if (!atTopLevel())
            return;
        holdTimer_.stop();
        deliverPaths(std::exchange(due_, QStringList()));
    });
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
    // Batches that ran out while the loop was nested wait together; a folder
    // in both is handed over once.
    for (const QString &path : std::as_const(pending_)) {
        if (!dueSet_.contains(path)) {
            dueSet_.insert(path);
            due_.append(path);
        }
    }
    pending_.clear();
    pendingSet_.clear();
    if (atTopLevel()) {
        holdTimer_.stop();
        deliverPaths(std::exchange(due_, QStringList()));
        return;
    }
    holdTimer_.start();
}

void ChangeBatcher::deliver()
{
    holdTimer_.stop();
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
    holdTimer_.stop();
}
