// Every way the main window offers to stop a hanging compile, each used as a
// user uses it: the Stop button clicked, File ▸ Stop Compiling reached through
// the menu bar by keys or by clicks, and Esc pressed in the active window. The
// application is wired as the process entry wires it; the compile starts from a
// save once the app is idle, so Stop is seen disabled before it as well as after.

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
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <string>

namespace {

enum class StopBy { Button, FileMenuKeys, FileMenuClicks, EscInMainWindow };

std::string nameOf(StopBy how)
{
    switch (how) {
    case StopBy::Button:
        return "Button";
    case StopBy::FileMenuKeys:
        return "FileMenuKeys";
    case StopBy::FileMenuClicks:
        return "FileMenuClicks";
    case StopBy::EscInMainWindow:
        return "EscInMainWindow";
    }
    return {};
}

void PrintTo(StopBy how, std::ostream *os)
{
    *os << nameOf(how);
}

QMenu *fileMenu(MainWindow &window)
{
    return window.findChild<QMenu *>(QStringLiteral("menuFile"));
}

// The File menu open as the active popup, waiting for it.
bool fileMenuOpen(MainWindow &window)
{
    return waitFor([&] {
        QMenu *menu = fileMenu(window);
        return menu && menu->isVisible() && QApplication::activePopupWidget() == menu;
    });
}

// Asks for Stop the way how names; false when a step did not come about.
bool askForStop(StopBy how, MainWindow &window)
{
    switch (how) {
    case StopBy::Button:
        // The button is there to click once the window shows the compile.
        if (!waitFor([&] { return window.stopButton()->isVisible(); }))
            return false;
        QTest::mouseClick(window.stopButton(), Qt::LeftButton);
        return true;
    case StopBy::FileMenuKeys:
        // Alt+F is the menu bar's shortcut for &File; S is &Stop Compiling's
        // mnemonic in it.
        QTest::keyClick(&window, Qt::Key_F, Qt::AltModifier);
        if (!fileMenuOpen(window))
            return false;
        QTest::keyClick(fileMenu(window), Qt::Key_S);
        return true;
    case StopBy::FileMenuClicks: {
        QMenuBar *bar = window.menuBar();
        QTest::mouseClick(bar, Qt::LeftButton, {},
                          bar->actionGeometry(fileMenu(window)->menuAction()).center());
        if (!fileMenuOpen(window))
            return false;
        QMenu *menu = fileMenu(window);
        QTest::mouseClick(menu, Qt::LeftButton, {},
                          menu->actionGeometry(window.stopCompilingAction()).center());
        return true;
    }
    case StopBy::EscInMainWindow: {
        // The key goes where the keyboard is: the widget with the focus.
        QWidget *focus = QApplication::focusWidget();
        QTest::keyClick(focus && focus->window() == &window ? focus : &window, Qt::Key_Escape);
        return true;
    }
    }
    return false;
}

class StopKeys : public ::testing::TestWithParam<StopBy> {};

TEST_P(StopKeys, EndTheHangingCompileWithOneReport)
{
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    const QString folder = home.filePath(QStringLiteral("project"));
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString coffee = home.filePath(QStringLiteral("coffee"));
    ASSERT_TRUE(realapp::writeFile(coffee, "// the compiler\n"));
    const QString source = folder + QStringLiteral("/main.coffee");
    const QString settingsFile = home.filePath(QStringLiteral("Torvane.conf"));
    ASSERT_TRUE(realapp::storeSettings(settingsFile, folder, realapp::hangingCompiler(), coffee));

    RecordingNotifier notifier;
    RecordingConsoleLog console;
    CountingBeeper beeper;
    TorvaneApplication torvane({{settingsFile, &notifier, &console, &beeper}, false});
    MainWindow &window = torvane.mainWindow();
    QAction *stop = window.stopCompilingAction();
    QPushButton *button = window.stopButton();
    // What the user can reach: the menu item and Esc, and the button where
    // it is shown.
    const auto stopEnabled = [&] {
        return stop->isEnabled() || (button->isVisible() && button->isEnabled());
    };
    torvane.start();
    window.activateWindow();

    // The steps run inside the application's own loop, as its code does; a
    // failed step ends the loop with its line.
    int failedAt = 0;
    bool idleStopEnabled = true;
    bool hungStopEnabled = false;
    bool afterStopEnabled = true;
    QList<pid_t> children;
    // Restored, watched and not compiling.
    const auto folderIdle = [&] {
        const QList<Watcher *> records = torvane.paths().content();
        return records.size() == 1 && !records.first()->isCompiling() &&
               !console.records.filter(QRegularExpression(QStringLiteral("^started: "))).isEmpty();
    };
    QTimer::singleShot(0, [&] {
        const auto step = [&](bool ok, int line) {
            if (!ok && failedAt == 0) {
                failedAt = line;
                QCoreApplication::exit(1);
            }
            return ok;
        };
        if (!step(QTest::qWaitForWindowActive(&window), __LINE__) || !step(waitFor(folderIdle), __LINE__))
            return;
        idleStopEnabled = stopEnabled();
        if (!step(realapp::writeFile(source, "hang\n"), __LINE__) ||
            !step(waitFor([&] { return !(children = realapp::hangingPids(source)).isEmpty(); }), __LINE__))
            return;
        // The compile's wait has begun once its child is there; Stop follows it.
        hungStopEnabled = waitFor(stopEnabled) && stop->isEnabled() && button->isEnabled();
        if (!step(askForStop(GetParam(), window), __LINE__) ||
            !step(waitFor([&] { return !notifier.notifications.isEmpty() && folderIdle(); }), __LINE__))
            return;
        afterStopEnabled = stopEnabled();
        QCoreApplication::exit(0);
    });
    EXPECT_EQ(realapp::execWithin(120000), 0) << "failed at line " << failedAt;

    EXPECT_FALSE(idleStopEnabled) << "Stop was enabled before any compile";
    EXPECT_TRUE(hungStopEnabled) << "Stop was not enabled while the compiler hung";
    ASSERT_EQ(notifier.notifications.size(), 1);
    const RecordingNotifier::Notification &report = notifier.notifications.first();
    EXPECT_EQ(report.title, QStringLiteral("Compile Failed"));
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^Stopped after \\d+ s, before the compiler had finished "))
                    .match(report.description.value_or(QString()))
                    .hasMatch())
        << report.description.value_or(QString()).toStdString();
    EXPECT_TRUE(report.description.value_or(QString()).contains(source));
    EXPECT_EQ(beeper.beeps, 1);
    EXPECT_FALSE(afterStopEnabled) << "Stop was still enabled once the compile was over";
    ASSERT_FALSE(children.isEmpty());
    for (const pid_t child : children) {
        EXPECT_TRUE(waitFor([&] { return realapp::processGone(child); })) << "pid " << child;
        ::kill(child, SIGKILL);
    }
}

INSTANTIATE_TEST_SUITE_P(Stop, StopKeys,
                         ::testing::Values(StopBy::Button, StopBy::FileMenuKeys, StopBy::FileMenuClicks,
                                           StopBy::EscInMainWindow),
                         [](const auto &info) { return nameOf(info.param); });

} // namespace
