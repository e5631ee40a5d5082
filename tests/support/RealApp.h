#pragma once

// The controller as the user runs it, for tests of the whole app: the inotify event
// source, the compiler under Node, the settings file, the posix file system and
// process runner. Only the reporting seams are recorded (unless a test brings a
// notifier of its own), so a test can read what the user would have seen.

#include "app/TorvaneAppDelegate.h"
#include "app/WatcherListController.h"
#include "compile/Watcher.h"
#include "launch/RealServices.h"
#include "platform/store/KeyedArchiver.h"
#include "platform/watch/InotifyFolderEventSource.h"
#include "report/LogSink.h"
#include "support/CountingBeeper.h"
#include "support/NullServices.h"
#include "support/RealCompiler.h"
#include "support/RecordingConsoleLog.h"
#include "support/RecordingNotifier.h"
#include "support/RecordingWorkspace.h"
#include "support/TestServices.h"
#include "support/Waiting.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QMimeData>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <functional>

#include <cerrno>
#include <csignal>

#include <unistd.h>

namespace realapp {

// Runs body from inside a top-level event loop, as the application's own code
// runs.
inline void runInMainLoop(const std::function<void()> &body)
{
    QEventLoop loop;
    QTimer::singleShot(0, &loop, [&] {
        body();
        loop.quit();
    });
    loop.exec();
}

// Runs the application's own event loop until something exits it, and
// returns its code: 99 when nothing did within timeoutMs, which only decides
// how long a broken case takes to fail.
inline int execWithin(int timeoutMs)
{
    QTimer giveUp;
    giveUp.setSingleShot(true);
    QObject::connect(&giveUp, &QTimer::timeout, [] { QCoreApplication::exit(99); });
    giveUp.start(timeoutMs);
    return QCoreApplication::exec();
}

// Replaces the whole content of path, as an editor's plain save does.
inline bool writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    return file.write(content) == content.size() && file.flush();
}

inline QString realNode()
{
    return TestServices::nodePath();
}

inline QString realCoffee()
{
    return TestServices::coffeePath();
}

// Gone, or a zombie that only waits for its new parent to reap it: a
// grandchild is reparented away from us and reaped by someone else.
inline bool processGone(pid_t pid)
{
    if (::kill(pid, 0) != 0 && errno == ESRCH)
        return true;
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return true;
    const QByteArray line = stat.readAll();
    const qsizetype end = line.lastIndexOf(')');
    return end >= 0 && line.mid(end + 2, 1) == "Z";
}

// The stand-in compiler that never finishes (tests/helpers/hanging-compiler).
inline QString hangingCompiler()
{
    return QStringLiteral(TORVANE_BINARY_DIR "/tests/helpers/hanging-compiler");
}

// The pids the hanging stand-in wrote beside source once it was ready; empty
// before.
inline QList<pid_t> hangingPids(const QString &source)
{
    QFile file(source + QStringLiteral(".running"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QList<pid_t> pids;
    for (const QByteArray &line : file.readAll().split('\n')) {
        if (!line.isEmpty())
            pids.append(pid_t(line.toInt()));
    }
    return pids;
}

// Writes a settings file whose folder list holds folder, with "node",
// "coffee" and the integer settings given; false when it could not be written.
inline bool storeSettings(const QString &settingsFile, const QString &folder, const QString &node,
                          const QString &coffee, const QList<std::pair<QString, int>> &integers = {})
{
    nullparts::Set quiet;
    const std::unique_ptr<Watcher> record =
        Watcher::initWithURL(QUrl::fromLocalFile(folder), quiet.services());
    SettingsUserDefaults settings(settingsFile);
    settings.setString(DefaultsKey::node, node);
    settings.setString(DefaultsKey::coffee, coffee);
    for (const auto &[key, value] : integers)
        settings.setInteger(key, value);
    settings.setData(DefaultsKey::watchers, KeyedArchiver::archivedDataWithRootObject({record.get()}));
    return settings.synchronize();
}

struct RealApp {
    // notifierOverride: a notifier of the test's own in place of the recording
    // one (the recorder then stays empty). log: where the log's lines go.
    explicit RealApp(const QString &settingsFile, DesktopNotifier *notifierOverride = nullptr,
                     LogSink *log = nullptr)
        : real(RealServices::Replacements{settingsFile, notifierOverride ? notifierOverride : &notifier,
                                          &console, &beeper}),
          defaults(real.defaults()), services(real.services()),
          controller(services, &workspace, real.eventSourceFactory())
    {
        real.reports().setLog(log);
        controller.setPaths(&paths);
        controller.applicationDidFinishLaunching();
        settle();
    }

    // The compiles run from the event loop: serves it until no record of the
    // list has a scan running or due.
    bool settle(int timeoutMs = 120000)
    {
        return waitFor(
            [&] {
                const QList<Watcher *> records = paths.content();
                return std::none_of(records.begin(), records.end(),
                                    [](const Watcher *record) { return record->isCompiling(); });
            },
            timeoutMs);
    }

    void useCompiler(const QString &node, const QString &coffee)
    {
        defaults.setString(DefaultsKey::node, node);
        defaults.setString(DefaultsKey::coffee, coffee);
    }
    void useCompiler(const RealCompiler &compiler) { useCompiler(compiler.node(), compiler.coffee()); }

    // Adds folder the way a drop onto the table does: the record compiles the
    // folder, then the list is saved and watched; returns once the compiles
    // are over.
    bool addFolder(const QString &folder)
    {
        QMimeData drag;
        drag.setUrls({QUrl::fromLocalFile(folder)});
        const bool added =
            controller.acceptDrop(nullptr, &drag, int(paths.content().size()), DropOperation::Above);
        return settle() && added;
    }

    InotifyFolderEventSource *source() const
    {
        return static_cast<InotifyFolderEventSource *>(controller.eventSource());
    }

    // "Title: text" of every notification, in order.
    QStringList reports() const
    {
        QStringList result;
        for (const RecordingNotifier::Notification &notification : notifier.notifications)
            result.append(notification.title + QStringLiteral(": ") +
                          notification.description.value_or(QStringLiteral("(none)")));
        return result;
    }

    bool reported(const QString &line) const { return reports().contains(line); }

    RecordingNotifier notifier;
    RecordingConsoleLog console;
    CountingBeeper beeper;
    RecordingWorkspace workspace;
    RealServices real;
    SettingsUserDefaults &defaults;
    Services services;
    WatcherListController paths;
    TorvaneAppDelegate controller;
};

} // namespace realapp
