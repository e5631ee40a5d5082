// Pause Compiling, Pause and Resume Selected Folders and Compile All Now as a
// user reaches them: through the File menu by keys or by clicks, and through a
// row's own menu by a right click, on the application as the process entry
// wires it, with the real compiler. Each does what it says, and is there to
// choose only when it applies.

// Clicks go through the window as a pointer's would, so that a right click
// opens the row's menu as it does on a desktop.
#define QTEST_QPA_MOUSE_HANDLING

#include "app/FolderTableView.h"
#include "app/WatcherListModel.h"
#include "compile/Watcher.h"
#include "launch/TorvaneApplication.h"
#include "platform/store/DefaultsKey.h"
#include "platform/store/KeyedArchiver.h"
#include "platform/store/SettingsUserDefaults.h"
#include "support/MissingTool.h"
#include "support/NullServices.h"
#include "support/RealApp.h"
#include "support/Waiting.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QItemSelectionModel>
#include <QMenu>
#include <QMenuBar>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

enum class Route { FileMenuKeys, FileMenuClicks, RowMenuClicks };

std::string nameOf(Route route)
{
    switch (route) {
    case Route::FileMenuKeys:
        return "FileMenuKeys";
    case Route::FileMenuClicks:
        return "FileMenuClicks";
    case Route::RowMenuClicks:
        return "RowMenuClicks";
    }
    return {};
}

void PrintTo(Route route, std::ostream *os)
{
    *os << nameOf(route);
}

// The letter & marks in text, which picks the entry in an open menu.
QChar mnemonic(const QString &text)
{
    const qsizetype at = text.indexOf(QLatin1Char('&'));
    return at >= 0 && at + 1 < text.size() ? text.at(at + 1).toLower() : QChar();
}

class FolderCommandMenus : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(home_.isValid());
        if (realapp::realNode().isEmpty() || realapp::realCoffee().isEmpty())
            TORVANE_MISSING_TOOL() << "node and coffee must be installed";
        folder_ = QFileInfo(home_.path()).canonicalFilePath() + QStringLiteral("/project");
        ASSERT_TRUE(QDir().mkpath(folder_));
        ASSERT_TRUE(realapp::writeFile(source(), "a = 1\n"));
    }
    void TearDown() override { torvane_.reset(); }

    // The folder listed in the settings, with what else the test puts there,
    // and the application started on them; returns once its start-up compile
    // is over (or, paused, held).
    void launch(const std::function<void(SettingsUserDefaults &)> &more = {})
    {
        const QString settingsFile = home_.filePath(QStringLiteral("Torvane.conf"));
        {
            nullparts::Set quiet;
            const std::unique_ptr<Watcher> record =
                Watcher::initWithURL(QUrl::fromLocalFile(folder_), quiet.services());
            SettingsUserDefaults settings(settingsFile);
            settings.setString(DefaultsKey::node, realapp::realNode());
            settings.setString(DefaultsKey::coffee, realapp::realCoffee());
            settings.setData(DefaultsKey::watchers,
                             KeyedArchiver::archivedDataWithRootObject({record.get()}));
            if (more)
                more(settings);
            ASSERT_TRUE(settings.synchronize());
        }
        torvane_ = std::make_unique<TorvaneApplication>(
            TorvaneApplication::Options{{settingsFile, &notifier_, &console_, &beeper_}, false});
        torvane_->start();
        MainWindow &window = torvane_->mainWindow();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        window.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
        ASSERT_TRUE(waitFor([&] {
            return !console_.records.filter(QRegularExpression(QStringLiteral("^started: "))).isEmpty() &&
                   idle();
        }));
    }

    QString source() const { return folder_ + QStringLiteral("/main.coffee"); }
    QString output() const { return folder_ + QStringLiteral("/main.js"); }
    QByteArray outputText() const
    {
        QFile file(output());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    Watcher *record() const { return torvane_->paths().content().value(0); }
    bool idle() const { return record() && !record()->isCompiling(); }
    MainWindow &window() const { return torvane_->mainWindow(); }
    QMenu *fileMenu() const { return window().findChild<QMenu *>(QStringLiteral("menuFile")); }
    QRect rowRect() const
    {
        FolderTableView *table = window().table();
        return table->visualRect(table->model()->index(0, WatcherListModel::FolderColumn));
    }
    QString cell(int column) const
    {
        const WatcherListModel *model = torvane_->paths().contentModel();
        return model->data(model->index(0, column)).toString();
    }

    // The row selected by a click on it, as a user selects it.
    bool selectRow()
    {
        QTest::mouseClick(window().table()->viewport(), Qt::LeftButton, {}, rowRect().center());
        return waitFor([&] { return torvane_->paths().selectionModel()->hasSelection(); });
    }
    // Nothing selected, by a click below the rows.
    bool selectNothing()
    {
        QWidget *viewport = window().table()->viewport();
        QTest::mouseClick(viewport, Qt::LeftButton, {},
                          QPoint(rowRect().center().x(), viewport->height() - 2));
        return waitFor([&] { return !torvane_->paths().selectionModel()->hasSelection(); });
    }

    // A popup menu open and active, waiting for it.
    static QMenu *activeMenu()
    {
        QMenu *menu = nullptr;
        waitFor([&] { return (menu = qobject_cast<QMenu *>(QApplication::activePopupWidget())) != nullptr; });
        return menu;
    }

    // Chooses action the way route says; false when a step did not come about.
    bool choose(Route route, QAction *action)
    {
        switch (route) {
        case Route::FileMenuKeys: {
            // Alt+F is the menu bar's key for &File; the entry's own letter
            // then picks it. Keys reach a shortcut only in the active window,
            // which a desktop hands back to the main window when a menu
            // closes and the offscreen platform does not.
            window().activateWindow();
            if (!waitFor([&] { return QApplication::activeWindow() == &window(); }))
                return false;
            QTest::keyClick(&window(), Qt::Key_F, Qt::AltModifier);
            QMenu *menu = activeMenu();
            if (menu != fileMenu())
                return false;
            const QChar letter = mnemonic(action->text());
            if (letter.isNull())
                return false;
            QTest::keyClicks(menu, QString(letter));
            return waitFor([&] { return !menu->isVisible(); });
        }
        case Route::FileMenuClicks: {
            QMenuBar *bar = window().menuBar();
            QTest::mouseClick(bar, Qt::LeftButton, {},
                              bar->actionGeometry(fileMenu()->menuAction()).center());
            QMenu *menu = activeMenu();
            if (menu != fileMenu())
                return false;
            QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(action).center());
            return waitFor([&] { return !menu->isVisible(); });
        }
        case Route::RowMenuClicks: {
            // The row's menu runs a loop of its own from the right click; the
            // entry is clicked from inside it.
            bool clicked = false;
            QTimer::singleShot(0, [&] {
                QMenu *menu = activeMenu();
                if (!menu || !menu->actions().contains(action))
                    return;
                QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(action).center());
                clicked = true;
            });
            QTest::mouseClick(window().table()->viewport(), Qt::RightButton, {}, rowRect().center());
            return waitFor([&] { return clicked && !QApplication::activePopupWidget(); });
        }
        }
        return false;
    }

    // A save with new content; returns once the folder has seen it.
    void saveWhilePaused(const QByteArray &content)
    {
        ASSERT_TRUE(realapp::writeFile(source(), content));
        ASSERT_TRUE(waitFor([&] { return record()->isScanDue(); })) << "the save was not seen";
        EXPECT_FALSE(record()->isCompiling());
        EXPECT_FALSE(outputText().contains(content.trimmed())) << "compiled while paused";
    }
    void expectCompiled(const QByteArray &content)
    {
        EXPECT_TRUE(waitFor([&] { return idle() && outputText().contains(content.trimmed()); }))
            << outputText().toStdString();
    }

    QTemporaryDir home_;
    QString folder_;
    RecordingNotifier notifier_;
    RecordingConsoleLog console_;
    CountingBeeper beeper_;
    std::unique_ptr<TorvaneApplication> torvane_;
};

class PauseCompilingFromTheMenu : public FolderCommandMenus, public ::testing::WithParamInterface<Route> {};

TEST_P(PauseCompilingFromTheMenu, HoldsASaveUntilItIsUncheckedAndIsThereWithNothingSelected)
{
    launch();
    ASSERT_TRUE(selectNothing());
    QAction *pause = window().pauseCompilingAction();
    EXPECT_TRUE(pause->isEnabled());
    EXPECT_FALSE(pause->isChecked());
    ASSERT_TRUE(choose(GetParam(), pause));
    EXPECT_TRUE(pause->isChecked());
    EXPECT_EQ(cell(WatcherListModel::StateColumn), QStringLiteral("Paused"));
    saveWhilePaused("b = 2\n");

    ASSERT_TRUE(choose(GetParam(), pause));
    EXPECT_FALSE(pause->isChecked());
    expectCompiled("b = 2");
    EXPECT_EQ(cell(WatcherListModel::StateColumn), QStringLiteral("Watching"));
}

INSTANTIATE_TEST_SUITE_P(Routes, PauseCompilingFromTheMenu,
                         ::testing::Values(Route::FileMenuKeys, Route::FileMenuClicks),
                         [](const auto &info) { return nameOf(info.param); });

class SelectedFolderCommands : public FolderCommandMenus, public ::testing::WithParamInterface<Route> {};

TEST_P(SelectedFolderCommands, PauseResumeAndCompileAllNowDoWhatTheySayWhenTheyApply)
{
    launch();
    QAction *pauseFolders = window().pauseFoldersAction();
    QAction *resumeFolders = window().resumeFoldersAction();
    QAction *compileAll = window().compileAllNowAction();

    ASSERT_TRUE(selectNothing());
    EXPECT_FALSE(compileAll->isEnabled());
    EXPECT_FALSE(pauseFolders->isEnabled());
    EXPECT_FALSE(resumeFolders->isEnabled());

    // A right click selects the row it is on; the others select it first.
    if (GetParam() != Route::RowMenuClicks) {
        ASSERT_TRUE(selectRow());
    }
    ASSERT_TRUE(choose(GetParam(), pauseFolders));
    EXPECT_EQ(cell(WatcherListModel::StateColumn), QStringLiteral("Paused"));
    EXPECT_FALSE(pauseFolders->isEnabled()) << "the selected folder is paused already";
    EXPECT_TRUE(resumeFolders->isEnabled());
    EXPECT_FALSE(window().pauseCompilingAction()->isChecked()) << "the other folders compile on";
    saveWhilePaused("b = 2\n");

    ASSERT_TRUE(choose(GetParam(), resumeFolders));
    expectCompiled("b = 2");
    EXPECT_EQ(cell(WatcherListModel::StateColumn), QStringLiteral("Watching"));
    EXPECT_TRUE(pauseFolders->isEnabled());
    EXPECT_FALSE(resumeFolders->isEnabled());

    // The source's date does not change: only Compile All Now writes its
    // output again.
    ASSERT_TRUE(realapp::writeFile(output(), "// left over\n"));
    EXPECT_TRUE(compileAll->isEnabled());
    ASSERT_TRUE(choose(GetParam(), compileAll));
    expectCompiled("b = 2");
    EXPECT_FALSE(outputText().contains("left over"));
}

INSTANTIATE_TEST_SUITE_P(Routes, SelectedFolderCommands,
                         ::testing::Values(Route::FileMenuKeys, Route::FileMenuClicks, Route::RowMenuClicks),
                         [](const auto &info) { return nameOf(info.param); });

// A folder paused before the start has not been walked: its row does not
// claim it holds no sources, and counts them once it is resumed.
TEST_F(FolderCommandMenus, AFolderPausedAtTheStartShowsNoCountUntilItIsWalked)
{
    ASSERT_TRUE(QDir().mkpath(folder_ + QStringLiteral("/lib")));
    ASSERT_TRUE(realapp::writeFile(folder_ + QStringLiteral("/lib/other.coffee"), "c = 3\n"));
    launch([&](SettingsUserDefaults &settings) {
        settings.setObject(DefaultsKey::pausedFolders, QVariant(QStringList{folder_}));
    });
    EXPECT_EQ(cell(WatcherListModel::StateColumn), QStringLiteral("Paused"));
    EXPECT_EQ(cell(WatcherListModel::SourcesColumn), QString());
    EXPECT_FALSE(QFileInfo::exists(output()));

    ASSERT_TRUE(selectRow());
    ASSERT_TRUE(choose(Route::FileMenuClicks, window().resumeFoldersAction()));
    EXPECT_TRUE(waitFor([&] { return idle() && QFileInfo::exists(output()); }));
    EXPECT_EQ(cell(WatcherListModel::SourcesColumn), QStringLiteral("2"));
}

} // namespace
