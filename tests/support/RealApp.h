#pragma once

// The controller as the user runs it, for tests of the whole app: the inotify event
// source, the compiler under Node, the settings file, the posix file system and
// process runner. Only the reporting seams are recorded (unless a test brings a
// notifier of its own), so a test can read what the user would have seen.

#include "app/RealServices.h"
#include "app/TorvaneAppDelegate.h"
#include "app/WatcherListController.h"
#include "platform/watch/InotifyFolderEventSource.h"
#include "support/CountingBeeper.h"
#include "support/RecordingConsoleLog.h"
#include "support/RecordingNotifier.h"
#include "support/RecordingWorkspace.h"
#include "support/TestServices.h"

#include <QEventLoop>
#include <QFile>
#include <QMimeData>
#include <QTimer>
#include <QUrl>

#include <functional>

namespace realapp {

// Runs body from inside a top-level event loop, as the application's own code
// runs. The event source holds its deliveries while the loop level is above
// one, so only at level one does a compile's wait keep change events out, as it
// does in the app; a test that merely pumped events would see nested scans the
// app never makes.
inline void runInMainLoop(const std::function<void()> &body)
{
    QEventLoop loop;
    QTimer::singleShot(0, &loop, [&] {
        body();
        loop.quit();
    });
    loop.exec();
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

struct RealApp {
    // notifierOverride: a notifier of the test's own in place of the recording
    // one (the recorder then stays empty).
    explicit RealApp(const QString &settingsFile, DesktopNotifier *notifierOverride = nullptr)
        : real(RealServices::Replacements{settingsFile, notifierOverride ? notifierOverride : &notifier,
                                          &console, &beeper}),
          defaults(real.defaults()), services(real.services()),
          controller(services, &workspace, real.eventSourceFactory())
    {
        controller.setPaths(&paths);
        controller.applicationDidFinishLaunching();
    }

    void useCompiler(const QString &node, const QString &coffee)
    {
        defaults.setString(DefaultsKey::node, node);
        defaults.setString(DefaultsKey::coffee, coffee);
    }

    // Adds folder the way a drop onto the table does: the record compiles the
    // folder, then the list is saved and watched.
    bool addFolder(const QString &folder)
    {
        QMimeData drag;
        drag.setUrls({QUrl::fromLocalFile(folder)});
        return controller.acceptDrop(nullptr, &drag, int(paths.content().size()), DropOperation::Above);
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
