#pragma once

#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <cstdint>
#include <functional>

// Gathers changed folders into batches: each folder once, in the order of its
// first change, delivered one latency after the first change of the batch, and
// only while the event loop runs at its top level. A modal dialog, a menu, a
// drag or a compile job's wait runs a nested loop; a batch whose latency runs
// out meanwhile is held until that loop ends. Changes that come while it is
// held start the next batch, with a latency of its own: a file still being
// written is never handed over the moment the hold ends.
class ChangeBatcher : public QObject {
    Q_OBJECT
public:
    using Deliver = std::function<void(const QString &path)>;
    using BatchEnded = std::function<void()>;

    explicit ChangeBatcher(Deliver deliverPath, BatchEnded batchEnded = {}, QObject *parent = nullptr);

    void setLatency(int milliseconds) { latencyTimer_.setInterval(milliseconds); }
    int latency() const { return latencyTimer_.interval(); }

    void add(const QString &path);
    // Delivers every change now, held, waiting for its latency or not.
    void deliver();
    // Drops the batch; a delivery in progress ends after the path it is at.
    void clear();

    bool holds() const { return !due_.isEmpty(); }
    bool hasActiveTimer() const { return latencyTimer_.isActive() || holdTimer_.isActive(); }
    // Changes not delivered yet: the held ones and those waiting for their latency.
    qsizetype count() const { return due_.size() + pending_.size(); }

private:
    void onLatencyExpired();
    void deliverPaths(const QStringList &batch);

    Deliver deliver_;
    BatchEnded batchEnded_;
    // Past their latency, waiting for the loop to come back to its top level.
    QStringList due_;
    QSet<QString> dueSet_;
    // Still within the latency of their batch's first change.
    QStringList pending_;
    QSet<QString> pendingSet_;
    QTimer latencyTimer_;
    QTimer holdTimer_;
    // Bumped by clear: a delivery in progress ends when it sees a new value.
    std::uint64_t generation_ = 0;
};
