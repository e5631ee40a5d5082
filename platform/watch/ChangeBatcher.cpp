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
        if (atTopLevel())
            deliver();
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
    if (!latencyTimer_.isActive() && !held_)
        latencyTimer_.start();
}

void ChangeBatcher::onLatencyExpired()
{
    if (atTopLevel()) {
        deliver();
        return;
    }
    held_ = true;
    holdTimer_.start();
}

void ChangeBatcher::deliver()
{
    held_ = false;
    holdTimer_.stop();
    latencyTimer_.stop();
    const QStringList batch = std::exchange(pending_, QStringList());
    pendingSet_.clear();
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
    pending_.clear();
    pendingSet_.clear();
    held_ = false;
    latencyTimer_.stop();
    holdTimer_.stop();
}
