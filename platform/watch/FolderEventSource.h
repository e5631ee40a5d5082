#pragma once

#include "platform/files/SkippedFolders.h"

#include <QString>
#include <QStringList>

class FolderEventSource;

class FolderEventHandler {
public:
    virtual ~FolderEventHandler() = default;
    // path: the absolute path of one directory whose contents changed, without
    // a trailing "/"; a watched folder is named exactly as it was given to start.
    // Paths here, given and reported, are NativePath text: a name that is not
    // UTF-8 keeps its bytes.
    virtual void handleFolderEvent(FolderEventSource *source, const QString &path) = 0;
    // After the last path of a batch: whoever scans a whole tree for any of its
    // folders needs to do so only once per batch.
    virtual void folderEventBatchEnded(FolderEventSource *) {}
};

// How one listed tree is watched, for whoever shows it.
struct WatchState {
    enum class Mode {
        None,    // not listed, or the source is not watching
        Events,  // by inotify (some folders may still be polled, below)
        Polled,  // all of it by polling, for the reason in why
        Missing, // not there, or closed: waited for
    };
    Mode mode = Mode::None;
    // Why it is polled (a network filesystem, a system limit); with Events,
    // why polledFolders of its folders are.
    QString why;
    qsizetype polledFolders = 0;
    // How late a change in a polled part may be seen ("changes seen within 2 s").
    QString delay;

    // The state in a few words, for the console ("events, 3 folders polled, …").
    QString summary() const;
};

// Watches folder trees and reports changed directories, coalesced by a latency,
// on the main thread, from its event loop (whatever loop runs it: a modal dialog
// or a menu holds nothing back). Whoever must not hear of changes for a while (a
// compile that is running) pauses the source.
class FolderEventSource {
public:
    virtual ~FolderEventSource() = default;

    virtual void setHandler(FolderEventHandler *handler) = 0;
    // Seconds; applies at once, to a batch already waiting too.
    virtual void setLatency(double seconds) = 0;
    // While watching: delivers every change not yet delivered, before returning;
    // true. Not watching: no effect; false.
    virtual bool flushPending() = 0;
    // Holds back every batch whose latency runs out from now on, until as many
    // resumes as pauses came. Held batches name each folder once, in the order
    // of its first change; the last resume hands them over from the event loop
    // (never inside resume), and a change that came meanwhile waits a latency
    // of its own. flushPending delivers regardless. The count outlives stop and
    // start.
    virtual void pause() = 0;
    // A resume without a pause does nothing.
    virtual void resume() = 0;
    // Ends watching and drops pending changes; true when it was watching.
    virtual bool stop() = 0;
    // Watches every listed tree from now on; false with no effect when paths is
    // empty or the source already watches.
    virtual bool start(const QStringList &paths) = 0;
    // Watches exactly the listed trees from now on, a path listed twice being
    // two trees. Trees that stay listed keep their watches, without a gap, and
    // nothing read or pending is dropped; only new trees are armed, and those
    // no longer listed are let go. An empty list stops watching. True when it
    // watches afterwards.
    virtual bool update(const QStringList &paths) = 0;
    // One line about the running watch.
    virtual QString describe() const = 0;
    // How the tree listed as path (the text given to start or update) is
    // watched now; the first such tree when it is listed twice.
    virtual WatchState watchState(const QString &path) const
    {
        (void)path;
        return {};
    }
    // What the trees listed as root leave alone from now on, kept for root
    // across stop, start and update until it is set again; a root never set
    // leaves alone what SkippedFolders() does. Folders already watched that
    // the rule now skips lose their watches; those it lets in are watched,
    // and reported as found, like folders that have just appeared.
    virtual void setSkipped(const QString &root, const SkippedFolders &skipped)
    {
        (void)root;
        (void)skipped;
    }
};
