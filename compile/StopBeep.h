#pragma once

#include <QObject>

#include <set>

class ProcessRunner;

// One beep for a Stop, however many folders' compiles it ended. A Stop ends
// every child of the runner at once, and each folder's batch hears of its
// own ends one by one: the first compile reported stopped beeps for all, and
// the others that ran when the Stop came do not; a compile started after it
// is one the next Stop ends, and beeps again.
class StopBeep : public QObject {
    Q_OBJECT
public:
    // The runner's own, made with its first use and gone with the runner.
    static StopBeep &of(ProcessRunner &runner);

    void started(int ticket);
    // Told by every batch: the second time and after it changes nothing.
    void ended(int ticket);
    // The compile of ticket was ended by a Stop and is to be reported so:
    // whether it beeps.
    bool claim(int ticket);

    // The children known to run, and those the last Stop's beep stands for
    // that have not been reported.
    std::size_t running() const { return running_.size(); }
    std::size_t awaited() const { return stopped_.size(); }

private:
    explicit StopBeep(ProcessRunner &runner);

    std::set<int> running_;
    // The children that ran when the last Stop's first stopped compile was
    // reported, less those reported since. Tickets are not given twice, so
    // one left over (a child that ended otherwise) stands for nothing, and
    // the next Stop's first report puts its own in their place.
    std::set<int> stopped_;
};
