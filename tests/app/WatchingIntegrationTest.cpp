// The controller with every real part but the desktop: the inotify event
// source, the compiler under Node, the settings file and a real folder.

#include "app/TorvaneAppDelegate.h"
#include "app/WatcherListController.h"
#include "compile/Watcher.h"
#include "log/LogWindow.h"
#include "platform/InotifyFolderEventSource.h"
#include "platform/PosixFileSystem.h"
#include "platform/PosixProcessRunner.h"
#include "platform/ResourceImageLibrary.h"
#include "platform/SettingsUserDefaults.h"
#include "support/CountingBeeper.h"
#include "support/RecordingConsoleLog.h"
#include "support/RecordingNotifier.h"
#include "support/RecordingWorkspace.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

bool waitFor(const std::function<bool()> &condition, int timeoutMs = 20000)
{
    const QDeadlineTimer deadline(timeoutMs);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

void writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(content);
}

class WatchingIntegrationTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        node_ = QStandardPaths::findExecutable(QStringLiteral("node"));
        coffee_ = QStandardPaths::findExecutable(QStringLiteral("coffee"));
        if (node_.isEmpty() || coffee_.isEmpty())
            GTEST_SKIP() << "node and coffee must be installed";
        ASSERT_TRUE(dir_.isValid());
        // The compiler prefers a copy of itself under the working directory.
        previousDirectory_ = QDir::currentPath();
        QDir::setCurrent(dir_.path());
        folder_ = dir_.filePath(QStringLiteral("project"));
        ASSERT_TRUE(QDir().mkpath(folder_));
        settingsFile_ = dir_.filePath(QStringLiteral("config/Torvane.conf"));
    }

    void TearDown() override
    {
        if (!previousDirectory_.isEmpty())
            QDir::setCurrent(previousDirectory_);
    }

    struct App {
        explicit App(WatchingIntegrationTest &test)
            : defaults(test.settingsFile_), services{&defaults, &processes, &files, &images,
                                                     &notifier, &console,   &beeper},
              controller(services, &workspace, [this] {
                  return std::unique_ptr<FolderEventSource>(InotifyFolderEventSource::create(&console));
              })
        {
            controller.setPaths(&paths);
            controller.applicationDidFinishLaunching();
        }
        QStringList titles() const
        {
            QStringList result;
            for (const auto &notification : notifier.notifications)
                result.append(notification.title + QStringLiteral(": ") +
                              notification.description.value_or(QStringLiteral("(none)")));
            return result;
        }

        SettingsUserDefaults defaults;
        PosixProcessRunner processes;
        PosixFileSystem files;
        ResourceImageLibrary images;
        RecordingNotifier notifier;
        RecordingConsoleLog console;
        CountingBeeper beeper;
        RecordingWorkspace workspace;
        Services services;
        WatcherListController paths;
        TorvaneAppDelegate controller;
    };

    QString previousDirectory_;
    QTemporaryDir dir_;
    QString node_;
    QString coffee_;
    QString folder_;
    QString settingsFile_;
};

TEST_F(WatchingIntegrationTest, RestoredFolderIsCompiledWatchedAndCompiledAgainOnSave)
{
    LogWindow log;
    writeFile(folder_ + QStringLiteral("/app.coffee"), "square = (x) -> x * x\n");
    {
        // A first run stores the folder.
        App first(*this);
        first.defaults.setString(QStringLiteral("node"), node_);
        first.defaults.setString(QStringLiteral("coffee"), coffee_);
        QMimeData drag;
        drag.setUrls({QUrl::fromLocalFile(folder_)});
        ASSERT_TRUE(first.controller.acceptDrop(nullptr, &drag, 0, DropOperation::Above));
    }
    QFile::remove(folder_ + QStringLiteral("/app.js"));

    App app(*this);
    ASSERT_EQ(app.paths.content().size(), 1);
    EXPECT_TRUE(QFile::exists(folder_ + QStringLiteral("/app.js")));
    EXPECT_EQ(app.titles(),
              QStringList{QStringLiteral("Compile Succeeded: ") + folder_ + QStringLiteral("/app.coffee")});
    ASSERT_EQ(app.console.records.filter(QStringLiteral("started: ")).size(), 1);

    // A new file saved directly inside the folder.
    writeFile(folder_ + QStringLiteral("/more.coffee"), "cube = (x) -> x * x * x\n");
    ASSERT_TRUE(waitFor([&] { return QFile::exists(folder_ + QStringLiteral("/more.js")); }));
    ASSERT_TRUE(waitFor([&] { return app.notifier.notifications.size() == 2; }));
    EXPECT_EQ(app.titles().last(),
              QStringLiteral("Compile Succeeded: ") + folder_ + QStringLiteral("/more.coffee"));
    EXPECT_TRUE(log.textView()->toPlainText().contains(QStringLiteral("Compile Succeeded: ") + folder_ +
                                                       QStringLiteral("/more.coffee")));

    // A broken save is reported with the compiler's first line, and sticks.
    writeFile(folder_ + QStringLiteral("/more.coffee"), "cube = (x) -> x *\n");
    ASSERT_TRUE(waitFor([&] { return app.notifier.notifications.size() == 3; }));
    const auto &failed = app.notifier.notifications.last();
    EXPECT_EQ(failed.title, QStringLiteral("Compile Failed"));
    EXPECT_TRUE(failed.isSticky);
    EXPECT_TRUE(failed.description.value_or(QString()).contains(QStringLiteral("more.coffee")));
    EXPECT_EQ(app.beeper.beeps, 1);
}

} // namespace
