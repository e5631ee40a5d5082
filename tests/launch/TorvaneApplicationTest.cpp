// The details of the windows a user trips over, on the application as the
// process entry wires it: what can be pressed with nothing selected, the keys
// that put the main window away, where the windows open at the next start,
// an editor that cannot start, and what the tray says.

// Clicks go through the window as a pointer's would.
#define QTEST_QPA_MOUSE_HANDLING

#include "launch/TorvaneApplication.h"
#include "app/FolderTableView.h"
#include "app/WatcherListModel.h"
#include "log/LogTextView.h"
#include "platform/store/DefaultsKey.h"
#include "platform/store/SettingsUserDefaults.h"
#include "support/MissingTool.h"
#include "support/RealApp.h"
#include "support/Waiting.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QItemSelectionModel>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QStyleOptionMenuItem>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>

namespace {

class TorvaneApplicationTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(home_.isValid());
        folder_ = QFileInfo(home_.path()).canonicalFilePath() + QStringLiteral("/project");
        ASSERT_TRUE(QDir().mkpath(folder_));
        settingsFile_ = home_.filePath(QStringLiteral("Torvane.conf"));
    }
    void TearDown() override { torvane_.reset(); }

    // The folder listed, what else the test stores, and the application
    // started on them; returns once its start-up compile is over.
    void launch(const std::function<void(SettingsUserDefaults &)> &more = {}, bool tray = false)
    {
        {
            ASSERT_TRUE(
                realapp::storeSettings(settingsFile_, folder_, realapp::realNode(), realapp::realCoffee()));
            SettingsUserDefaults settings(settingsFile_);
            if (more)
                more(settings);
            ASSERT_TRUE(settings.synchronize());
        }
        torvane_ = std::make_unique<TorvaneApplication>(
            TorvaneApplication::Options{{settingsFile_, &notifier_, &console_, &beeper_}, tray});
        torvane_->start();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window()));
        activate(&window());
        ASSERT_TRUE(waitFor([&] { return record() && !record()->isCompiling(); }));
    }

    static void activate(QWidget *widget)
    {
        widget->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(widget));
    }

    MainWindow &window() const { return torvane_->mainWindow(); }
    Watcher *record() const { return torvane_->paths().content().value(0); }
    QPushButton *button(const char *name) const { return window().findChild<QPushButton *>(name); }
    QRect rowRect() const
    {
        FolderTableView *table = window().table();
        return table->visualRect(table->model()->index(0, WatcherListModel::FolderColumn));
    }
    bool clickRow()
    {
        QTest::mouseClick(window().table()->viewport(), Qt::LeftButton, {}, rowRect().center());
        return waitFor([&] { return torvane_->paths().selectionModel()->hasSelection(); });
    }
    bool clickBelowTheRows()
    {
        QWidget *viewport = window().table()->viewport();
        QTest::mouseClick(viewport, Qt::LeftButton, {},
                          QPoint(rowRect().center().x(), viewport->height() - 2));
        return waitFor([&] { return !torvane_->paths().selectionModel()->hasSelection(); });
    }

    QTemporaryDir home_;
    QString folder_;
    QString settingsFile_;
    RecordingNotifier notifier_;
    RecordingConsoleLog console_;
    CountingBeeper beeper_;
    std::unique_ptr<TorvaneApplication> torvane_;
};

// Remove and Open in Editor act on the selected folders: with none they are
// greyed out, in the menus and as buttons, and they follow each change of the
// selection, a removal that empties it included.
TEST_F(TorvaneApplicationTest, RemoveAndOpenInEditorNeedASelection)
{
    launch();
    QPushButton *remove = button("removeButton");
    QPushButton *edit = button("editButton");
    ASSERT_NE(remove, nullptr);
    ASSERT_NE(edit, nullptr);
    const auto enabled = [&](bool on) {
        return waitFor([&] {
            return remove->isEnabled() == on && edit->isEnabled() == on &&
                   window().removeAction()->isEnabled() == on &&
                   window().openInEditorAction()->isEnabled() == on;
        });
    };
    EXPECT_TRUE(enabled(false)) << "nothing is selected at the start";
    // A click on a greyed-out Remove removes nothing.
    QTest::mouseClick(remove, Qt::LeftButton);
    EXPECT_EQ(torvane_->paths().content().size(), 1);

    ASSERT_TRUE(clickRow());
    EXPECT_TRUE(enabled(true));
    ASSERT_TRUE(clickBelowTheRows());
    EXPECT_TRUE(enabled(false));

    ASSERT_TRUE(clickRow());
    QTest::mouseClick(remove, Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return torvane_->paths().content().isEmpty(); }));
    EXPECT_TRUE(enabled(false)) << "the removed folder was the selection";
}

// Ctrl+W puts the main window away as it does the other windows; Torvane goes
// on, and the window comes back.
TEST_F(TorvaneApplicationTest, CtrlWClosesTheMainWindowAndTorvaneGoesOn)
{
    launch();
    window().table()->setFocus();
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_W, Qt::ControlModifier);
    EXPECT_TRUE(waitFor([&] { return !window().isVisible(); }));
    torvane_->real().reports().log(QStringLiteral("after\n"));
    EXPECT_TRUE(torvane_->logWindow().textView()->toPlainText().endsWith(QStringLiteral("after\n")));
    torvane_->presentMainWindow();
    EXPECT_TRUE(waitFor([&] { return window().isVisible(); }));
}

// Where a window stood when it was put away, and where it opens at the next
// start: there, or on the screen when that place is on none of the screens
// there are now.
struct PlacementCase {
    const char *name;
    QRect placed;
    bool onScreen;
};

void PrintTo(const PlacementCase &c, std::ostream *out)
{
    *out << c.name;
}

class WindowsOpenWhereTheyWere : public TorvaneApplicationTest,
                                 public ::testing::WithParamInterface<PlacementCase> {};

TEST_P(WindowsOpenWhereTheyWere, AfterACloseAndANewStart)
{
    const PlacementCase &c = GetParam();
    launch();
    LogWindow &log = torvane_->logWindow();
    window().showLogAction()->trigger();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&log));
    const QRect logPlace(c.placed.topLeft() + QPoint(30, 40), QSize(520, 300));
    window().setGeometry(c.placed);
    log.setGeometry(logPlace);
    ASSERT_TRUE(waitFor([&] { return window().geometry() == c.placed && log.geometry() == logPlace; }));
    window().close();
    log.close();
    ASSERT_TRUE(waitFor([&] { return !window().isVisible() && !log.isVisible(); }));
    torvane_.reset();

    launch();
    window().showLogAction()->trigger();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&torvane_->logWindow()));
    const QRect screen = window().screen()->availableGeometry();
    for (const auto &[widget, place] : {std::pair<QWidget *, QRect>{&window(), c.placed},
                                        std::pair<QWidget *, QRect>{&torvane_->logWindow(), logPlace}}) {
        if (c.onScreen) {
            EXPECT_EQ(widget->geometry(), place) << widget->windowTitle().toStdString();
        } else {
            EXPECT_TRUE(screen.contains(widget->geometry().topLeft()))
                << widget->windowTitle().toStdString() << " at " << widget->x() << "," << widget->y();
            EXPECT_EQ(widget->size(), place.size()) << widget->windowTitle().toStdString();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Places, WindowsOpenWhereTheyWere,
                         ::testing::Values(PlacementCase{"OnTheScreen", QRect(40, 30, 640, 380), true},
                                           PlacementCase{"OnAScreenThatIsGone", QRect(5000, 4000, 600, 360),
                                                         false}),
                         [](const auto &info) { return std::string(info.param.name); });

// An editor that cannot start is told where it was asked for: a message over
// that window, with the way to the setting, and a failure in the log.
struct EditorRoute {
    const char *name;
    bool fromLog; // else the main window's Open in Editor button
};

void PrintTo(const EditorRoute &c, std::ostream *out)
{
    *out << c.name;
}

class AnEditorThatCannotStart : public TorvaneApplicationTest,
                                public ::testing::WithParamInterface<EditorRoute> {};

TEST_P(AnEditorThatCannotStart, IsShownWhereItWasAskedForAndLoggedAsAFailure)
{
    ASSERT_TRUE(realapp::writeFile(folder_ + QStringLiteral("/main.coffee"), "a = 1\n"));
    launch([](SettingsUserDefaults &settings) {
        settings.setString(DefaultsKey::editor, QStringLiteral("no-such-editor-here"));
    });
    QWidget *askedFrom = &window();
    if (GetParam().fromLog) {
        askedFrom = &torvane_->logWindow();
        window().showLogAction()->trigger();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(askedFrom));
        emit torvane_->logWindow().sourceActivated(folder_ + QStringLiteral("/main.coffee"), 1, 1);
    } else {
        ASSERT_TRUE(clickRow());
        QTest::mouseClick(button("editButton"), Qt::LeftButton);
    }
    QMessageBox *box = nullptr;
    ASSERT_TRUE(waitFor([&] { return (box = torvane_->editorProblems().message()) && box->isVisible(); }));
    EXPECT_EQ(box->parentWidget(), askedFrom);
    EXPECT_TRUE(box->informativeText().contains(QStringLiteral("no-such-editor-here")))
        << box->informativeText().toStdString();

    // In the log as a failure: red, with the image beside it.
    QTextDocument *document = torvane_->logWindow().textView()->document();
    bool logged = false;
    for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
        if (block.text().contains(QStringLiteral("no-such-editor-here"))) {
            logged = true;
            EXPECT_EQ(block.userState(), LogTextView::failureState) << block.text().toStdString();
        }
    }
    EXPECT_TRUE(logged) << document->toPlainText().toStdString();

    QPushButton *settings = nullptr;
    for (QAbstractButton *candidate : box->buttons()) {
        if (candidate->text().contains(QStringLiteral("Preferences")))
            settings = qobject_cast<QPushButton *>(candidate);
    }
    ASSERT_NE(settings, nullptr);
    QTest::mouseClick(settings, Qt::LeftButton);
    EXPECT_TRUE(waitFor([&] { return torvane_->preferences().isVisible(); }));
    EXPECT_TRUE(waitFor([&] { return !torvane_->editorProblems().message(); })) << "the message goes";
}

INSTANTIATE_TEST_SUITE_P(Routes, AnEditorThatCannotStart,
                         ::testing::Values(EditorRoute{"OpenInEditorButton", false},
                                           EditorRoute{"LinkInTheLog", true}),
                         [](const auto &info) { return std::string(info.param.name); });

// What the tray's tooltip says of the folders, their failures, a compile and
// the pause.
struct StatusCase {
    const char *name;
    int folders;
    int failing;
    bool compiling;
    bool paused;
    const char *text;
};

void PrintTo(const StatusCase &c, std::ostream *out)
{
    *out << c.name;
}

class TrayStatus : public ::testing::TestWithParam<StatusCase> {};

TEST_P(TrayStatus, SaysTheState)
{
    const StatusCase &c = GetParam();
    EXPECT_EQ(TorvaneApplication::statusText(c.folders, c.failing, c.compiling, c.paused),
              QString::fromUtf8(c.text));
}

INSTANTIATE_TEST_SUITE_P(
    States, TrayStatus,
    ::testing::Values(StatusCase{"NoFolders", 0, 0, false, false, "Torvane — 0 folders"},
                      StatusCase{"OneFolder", 1, 0, false, false, "Torvane — 1 folder"},
                      StatusCase{"OneFailing", 4, 1, false, false, "Torvane — 4 folders, 1 failing"},
                      StatusCase{"Compiling", 4, 0, true, false, "Torvane — 4 folders, compiling"},
                      StatusCase{"FailingAndPaused", 2, 3, false, true,
                                 "Torvane — 2 folders, 3 failing, paused"}),
    [](const auto &info) { return std::string(info.param.name); });

// A menu as it draws its entries.
class MenuProbe : public QMenu {
public:
    QString shownText(QAction *action)
    {
        QStyleOptionMenuItem option;
        initStyleOption(&option, action);
        return option.text;
    }
};

// The tray's tooltip follows the application: a source that fails, the pause.
// Its menu shows no keys, which do nothing there.
TEST_F(TorvaneApplicationTest, TheTrayTellsTheStateAndItsMenuNoKeys)
{
    ASSERT_TRUE(realapp::writeFile(folder_ + QStringLiteral("/broken.coffee"), "a = [1, 2\n"));
    launch({}, true);
    QSystemTrayIcon *tray = torvane_->tray();
    ASSERT_NE(tray, nullptr);
    EXPECT_TRUE(waitFor([&] { return tray->toolTip() == QStringLiteral("Torvane — 1 folder, 1 failing"); }))
        << tray->toolTip().toStdString();
    window().pauseCompilingAction()->trigger();
    EXPECT_TRUE(waitFor([&] { return tray->toolTip().endsWith(QStringLiteral(", paused")); }))
        << tray->toolTip().toStdString();

    MenuProbe probe;
    int entries = 0;
    for (QAction *action : torvane_->trayMenu().actions()) {
        if (action->isSeparator())
            continue;
        ++entries;
        EXPECT_FALSE(action->shortcut().isEmpty()) << "the windows keep the key";
        probe.addAction(action);
        EXPECT_FALSE(probe.shownText(action).contains(QLatin1Char('\t')))
            << probe.shownText(action).toStdString();
    }
    EXPECT_GT(entries, 0);
}

} // namespace
