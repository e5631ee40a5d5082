#pragma once

#include "BenchNotifier.h"
#include "TimedAppDelegate.h"
#include "app/WatcherListController.h"
#include "launch/RealServices.h"
#include "support/CountingBeeper.h"
#include "support/RecordingConsoleLog.h"

#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>
#include <vector>

class InotifyFolderEventSource;
class Watcher;

namespace bench {
// A record's compiles run from the event loop: serves it until the record
// has no scan running or due.
void settle(const Watcher &record);
// Until no record of the list compiles.
void settle(const WatcherListController &paths);
} // namespace bench

// The application as the user runs it, launched: the controller with the
// inotify event source, the real file system and process runner, the compiler
// under Node, settings in a file of its own. Only the desktop is left out
// (notifications are counted, the beep too), and every change event is timed
// at the controller's door. While it lives the process works in a temporary
// folder, so the compiler never picks up a copy of itself from wherever the
// run was started.
class BenchApp {
public:
    struct Delivery {
        QString path;
        double atMs;
    };

    BenchApp();
    ~BenchApp();
    BenchApp(const BenchApp &) = delete;
    BenchApp &operator=(const BenchApp &) = delete;

    // Points "node" and "coffee" at the tools on PATH; false when either is missing.
    bool useRealCompiler();
    // Points "node" at a program that does nothing: every compile run ends at
    // once (reported as writing no output), so that a big tree's first scan
    // costs only the walk and a few runs, and every source's date is kept.
    void forgetCompiler();
    // The way a drop of folders onto the table ends: records built (each
    // compiles its tree), the list stored, watching restarted on the new
    // list; returns once the compiles are over.
    bool addFolders(const QStringList &folders);

    Services services() const { return real_.services(); }
    // The runner the compiles go through, with its warm compilers.
    WarmCompilerPool &processes() { return real_.processes(); }
    WatcherListController &paths() { return paths_; }
    InotifyFolderEventSource *source() const;
    const std::vector<Delivery> &deliveries() const { return deliveries_; }
    int deliveriesFor(const QString &path) const;
    const BenchNotifier &notifier() const { return notifier_; }

private:
    QTemporaryDir storage_;
    QTemporaryDir workingDirectory_;
    QString previousDirectory_;
    BenchNotifier notifier_;
    RecordingConsoleLog console_;
    CountingBeeper beeper_;
    RealServices real_;
    WatcherListController paths_;
    std::unique_ptr<TimedAppDelegate> controller_;
    std::vector<Delivery> deliveries_;
};
