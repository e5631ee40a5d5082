// Quit as the user meets it: the whole application as the process entry wires
// it, in the test's own event loop, with or without a tray icon, with other
// windows open, and while a compiler that never finishes is running.

#include "compile/Watcher.h"
#include "launch/TorvaneApplication.h"
#include "platform/store/KeyedArchiver.h"
#include "platform/store/SettingsUserDefaults.h"
#include "support/NullServices.h"
#include "support/RealApp.h"
#include "support/Waiting.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <tuple>

#include <unistd.h>

namespace {

// tray × log window shown × preferences shown × a compile running
using QuitCase = std::tuple<bool, bool, bool, bool>;

class QuitEndsTheApplication : public ::testing::TestWithParam<QuitCase> {};

TEST_P(QuitEndsTheApplication, AndLeavesNoChildBehind)
{
    const auto [tray, logShown, preferencesShown, compiling] = GetParam();
    QTemporaryDir home;
    const QString folder = home.filePath(QStringLiteral("project"));
    ASSERT_TRUE(QDir().mkpath(folder));
    ASSERT_TRUE(realapp::writeFile(folder + QStringLiteral("/coffee"), "// the compiler\n"));
    const QString source = folder + QStringLiteral("/main.coffee");
    ASSERT_TRUE(realapp::writeFile(source, "hang\n"));
    const QString settingsFile = home.filePath(QStringLiteral("Torvane.conf"));
    ASSERT_TRUE(realapp::storeSettings(settingsFile,
                                       compiling ? folder : home.filePath(QStringLiteral("empty")),
                                       realapp::hangingCompiler(), folder + QStringLiteral("/coffee")));

    RecordingNotifier notifier;
    RecordingConsoleLog console;
    CountingBeeper beeper;
    TorvaneApplication torvane({{settingsFile, &notifier, &console, &beeper}, tray});
    ASSERT_EQ(torvane.hasTray(), tray);
    torvane.start();
    if (logShown)
        torvane.mainWindow().showLogAction()->trigger();
    if (preferencesShown)
        torvane.mainWindow().preferencesAction()->trigger();

    // Quit comes once everything asked for is up, the compiler running by
    // then, as a tray menu's Quit arrives over the bus.
    QList<pid_t> children;
    QTimer ready;
    QObject::connect(&ready, &QTimer::timeout, [&] {
        if (compiling && (children = realapp::hangingPids(source)).isEmpty())
            return;
        ready.stop();
        torvane.mainWindow().quitAction()->trigger();
    });
    ready.start(10);
    EXPECT_EQ(realapp::execWithin(60000), 0);

    for (QWidget *window : QApplication::topLevelWidgets())
        EXPECT_FALSE(window->isVisible()) << window->metaObject()->className();
    if (compiling) {
        ASSERT_FALSE(children.isEmpty());
        for (const pid_t child : children) {
            EXPECT_TRUE(waitFor([&] { return realapp::processGone(child); })) << "pid " << child;
            ::kill(child, SIGKILL);
        }
        // Quitting is no failure of the file, and the next start compiles it.
        EXPECT_TRUE(notifier.notifications.isEmpty());
        EXPECT_EQ(beeper.beeps, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Quit, QuitEndsTheApplication,
                         ::testing::Combine(::testing::Bool(), ::testing::Bool(), ::testing::Bool(),
                                            ::testing::Bool()),
                         [](const auto &info) {
                             const QuitCase &c = info.param;
                             return std::string(std::get<0>(c) ? "Tray" : "NoTray") +
                                    (std::get<1>(c) ? "_Log" : "_NoLog") +
                                    (std::get<2>(c) ? "_Preferences" : "_NoPreferences") +
                                    (std::get<3>(c) ? "_Compiling" : "_Idle");
                         });

class Closing : public ::testing::TestWithParam<bool> {};

// Starting Torvane again brings the window back, so closing it hides it, tray
// or not; the application goes on.
TEST_P(Closing, TheMainWindowHidesItAndTheApplicationGoesOn)
{
    QTemporaryDir home;
    RecordingNotifier notifier;
    RecordingConsoleLog console;
    CountingBeeper beeper;
    TorvaneApplication torvane(
        {{home.filePath(QStringLiteral("Torvane.conf")), &notifier, &console, &beeper}, GetParam()});
    torvane.start();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&torvane.mainWindow()));

    torvane.mainWindow().close();
    EXPECT_FALSE(torvane.mainWindow().isVisible());
    EXPECT_FALSE(torvane.mainWindow().isMinimized());

    torvane.presentMainWindow();
    EXPECT_TRUE(torvane.mainWindow().isVisible());
}

INSTANTIATE_TEST_SUITE_P(Quit, Closing, ::testing::Bool(),
                         [](const auto &info) { return std::string(info.param ? "Tray" : "NoTray"); });

} // namespace
