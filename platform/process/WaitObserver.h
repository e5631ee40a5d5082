#pragma once

#include <QByteArray>
#include <QList>

class QEvent;
class QObject;

// Told about each wait for a child, and asked which input may still be
// handled inside it: the one way out of a child that never ends.
class WaitObserver {
public:
    virtual ~WaitObserver() = default;

    // The child is running and the wait for it begins.
    virtual void waitStarted(const QByteArray &program, const QList<QByteArray> &arguments) = 0;
    // The child is gone and the wait is over.
    virtual void waitEnded() = 0;
    // Whether event, on its way to receiver, is handled now rather than held
    // until the wait is over.
    virtual bool takesInputDuringWait(QObject *receiver, QEvent *event) = 0;
};
