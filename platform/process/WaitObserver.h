#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

// What a series of compiles works through: done of total items in subject (a
// scan: files done of the files due, in a folder). total 0: nothing.
struct WaitProgress {
    QString subject;
    int done = 0;
    int total = 0;
};

// Told what the runner's children are doing, for whoever shows it: the one
// way a person sees that a compiler runs long, and stops it.
class WaitObserver {
public:
    virtual ~WaitObserver() = default;

    // The child that has run longest of those running is now this one: the
    // first child started while none ran, or the next oldest when it ended.
    virtual void waitStarted(const QByteArray &program, const QList<QByteArray> &arguments) = 0;
    // No child runs any more.
    virtual void waitEnded() = 0;
    // The caller of the children says how far its work is.
    virtual void progressChanged(const WaitProgress &progress) { (void)progress; }
};
