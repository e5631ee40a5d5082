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
// drag or a compile job's wait runs a nested loop; its batch is held until that
// loop ends, and changes keep joining it meanwhile.
class ChangeBatcher : public QObject {
    Q_OBJECT
public:
    using Deliver = std::function<void(const QString &path)>;
    using BatchEnded = std::function<void()>;

    explicit ChangeBatcher(Deliver deliverPath, BatchEnded batchEnded = {}, QObject *parent = nullptr);

    void setLatency(int milliseconds) { latencyTimer_.setInterval(milliseconds); }
    int latency() const { return latencyTimer_.interval(); }

    void add(const QString &path);
    // Delivers the whole batch now, held or not.
    void deliver();
    // Drops the batch; a delivery in progress ends after the path it is at.
    void clear();

    bool holds() const { return held_; }
    bool hasActiveTimer() const { return latencyTimer_.isActive() || holdTimer_.isActive(); }
    qsizetype count() const { return pending_.size(); }

private:
    void onLatencyExpired();

    Deliver deliver_;
    BatchEnded batchEnded_;
    QStringList pending_;
    QSet<QString> pendingSet_;
    bool held_ = false;
    QTimer latencyTimer_;
    QTimer holdTimer_;
    // Bumped by clear: a delivery in progress ends when it sees a new value.
    std::uint64_t generation_ = 0;
};
