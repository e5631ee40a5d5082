#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

class QEvent;
class QObject;

// What a series of waits works through: done of total items in subject (a
// scan: files reported of the files due, in a folder). total 0: nothing.
struct WaitProgress {
    QString subject;
    int done = 0;
    int total = 0;
};

// Told about each wait for a child, and asked which input may still be
// handled inside it: the one way out of a child that never ends.
class WaitObserver {
public:
    virtual ~WaitObserver() = default;

    // A wait begins; program and arguments are those of the child that has
    // run longest of those it waits for.
    virtual void waitStarted(const QByteArray &program, const QList<QByteArray> &arguments) = 0;
    // The wait is over: a child it waited for has ended.
    virtual void waitEnded() = 0;
    // Whether event, on its way to receiver, is handled now rather than held
    // until the wait is over.
    virtual bool takesInputDuringWait(QObject *receiver, QEvent *event) = 0;
    // The caller of the waits says how far its work is.
    virtual void progressChanged(const WaitProgress &progress) { Q_UNUSED(progress); }
};
