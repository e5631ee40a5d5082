// The menu bar, the window titles, the keys that put windows away, and the
// About box, on the whole application as the process entry wires it.

#include "app/AboutBox.h"
#include "launch/TorvaneApplication.h"
#include "support/MemoryUserDefaults.h"
#include "support/RealApp.h"
#include "support/Waiting.h"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPointer>
#include <QRegularExpression>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <QWindow>

#include <gtest/gtest.h>

namespace {

class WholeApp : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(home_.isValid());
        torvane_ = std::make_unique<TorvaneApplication>(TorvaneApplication::Options{
            {home_.filePath(QStringLiteral("Torvane.conf")), &notifier_, &console_, &beeper_}, false});
        torvane_->start();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&torvane_->mainWindow()));
        activate(&torvane_->mainWindow());
    }

    // Does no harm when SetUp stopped early or the test has already reset the application itself,
    // as the one on windows over the main window does.
    void TearDown() override { torvane_.reset(); }

    // Returns nothing because the ASSERT macros need a void function. A failed one ends only this
    // function, so the caller still runs on.
    static void activate(QWidget *window)
    {
        window->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(window));
        // The window being active is not enough: QApplication must also name it as the active
        // window before focusWidget() can be relied on. The message names the widget that is
        // active instead.
        ASSERT_TRUE(waitFor([&] { return QApplication::activeWindow() == window; }))
            << "active: "
            << (QApplication::activeWindow() ? QApplication::activeWindow()->objectName().toStdString()
                                             : "none");
    }

    // The menu of the main window's menu bar with this title, "&" taken out.
    QMenu *menu(const QString &title) const
    {
        // text() gives a copy, so taking out the "&" leaves the action as it was: "&Help" is
        // compared as "Help". Entries without a submenu are passed over.
        for (QAction *entry : torvane_->mainWindow().menuBar()->actions()) {
            if (entry->menu() && entry->text().remove(QLatin1Char('&')) == title)
                return entry->menu();
        }
        return nullptr;
    }

    QTemporaryDir home_;
    RecordingNotifier notifier_;
    RecordingConsoleLog console_;
    CountingBeeper beeper_;
    // Declared last so that it is destroyed first: it was given pointers to the notifier, the
    // console and the beeper above.
    std::unique_ptr<TorvaneApplication> torvane_;
};

TEST_F(WholeApp, TitlesNameTheWindowThenTheApplication)
{
    EXPECT_EQ(torvane_->mainWindow().windowTitle(), QStringLiteral("Torvane"));
    EXPECT_EQ(torvane_->preferences().windowTitle(), QStringLiteral("Preferences — Torvane"));
    EXPECT_EQ(torvane_->logWindow().windowTitle(), QStringLiteral("Log — Torvane"));
    EXPECT_EQ(torvane_->aboutBox().windowTitle(), QStringLiteral("About Torvane"));
}

// Where each command is found in the menu bar, and its key.
struct MenuEntry {
    const char *menu;
    const char *text;
    // In Qt's portable notation, which toString() gives by default. An empty string stands for an
    // action without a key.
    const char *shortcut;
};

TEST_F(WholeApp, EveryCommandIsInItsMenuWithItsKey)
{
    const MenuEntry entries[] = {
        {"File", "Add Folder…", "Ctrl+O"},  {"File", "Open in Editor", "Ctrl+E"},
        {"File", "Close Window", "Ctrl+W"}, {"File", "Quit", "Ctrl+Q"},
        {"Edit", "Remove", "Del"},          {"Edit", "Clear Log", "Ctrl+K"},
        {"Edit", "Preferences…", "Ctrl+,"}, {"View", "Show Folders", "Ctrl+1"},
        {"View", "Show Log", "Ctrl+L"},     {"Help", "About Torvane", ""},
    };
    QStringList menus;
    for (QAction *entry : torvane_->mainWindow().menuBar()->actions())
        menus.append(entry->text().remove(QLatin1Char('&')));
    // Compares the whole list, so a menu added, missing or out of order fails here, before the
    // commands are looked up.
    EXPECT_EQ(menus, (QStringList{QStringLiteral("File"), QStringLiteral("Edit"), QStringLiteral("View"),
                                  QStringLiteral("Help")}));
    for (const MenuEntry &entry : entries) {
        QMenu *found = menu(QString::fromUtf8(entry.menu));
        ASSERT_NE(found, nullptr) << entry.menu;
        QAction *action = nullptr;
        // Only the listed commands are looked for, in any position, so a further command in a menu
        // does not fail the test. The table's strings are read as UTF-8 because the ellipsis is a
        // single non-ASCII character.
        for (QAction *candidate : found->actions()) {
            if (candidate->text().remove(QLatin1Char('&')) == QString::fromUtf8(entry.text))
                action = candidate;
        }
        ASSERT_NE(action, nullptr) << entry.menu << " > " << entry.text;
        EXPECT_EQ(action->shortcut().toString(), QString::fromUtf8(entry.shortcut)) << entry.text;
    }
}

TEST_F(WholeApp, KeysBringUpThePreferencesAndTheLogAndClearIt)
{
    MainWindow &window = torvane_->mainWindow();
    QTest::keyClick(&window, Qt::Key_Comma, Qt::ControlModifier);
    EXPECT_TRUE(waitFor([&] { return torvane_->preferences().isVisible(); })) << "Ctrl+, opens Preferences";
    activate(&torvane_->preferences());
    // The key reaches the field that has the focus, as a user's would.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_W, Qt::ControlModifier);
    EXPECT_TRUE(waitFor([&] { return !torvane_->preferences().isVisible(); })) << "Ctrl+W closes it";

    activate(&window);
    // Gives Ctrl+K something to remove; with an empty log the last check would hold even if the
    // key did nothing.
    torvane_->logWindow().writeText(QStringLiteral("a line\n"));
    QTest::keyClick(&window, Qt::Key_L, Qt::ControlModifier);
    EXPECT_TRUE(waitFor([&] { return torvane_->logWindow().isVisible(); })) << "Ctrl+L shows the log";
    activate(&torvane_->logWindow());
    QTest::keyClick(&torvane_->logWindow(), Qt::Key_K, Qt::ControlModifier);
    // Checked without waiting: keyClick delivers the key before it returns, so the clearing has to
    // happen while the key is handled.
    EXPECT_EQ(torvane_->logWindow().textView()->toPlainText(), QString()) << "Ctrl+K clears it";
}

// Takes WithParamInterface, not TestWithParam, since WholeApp is already a ::testing::Test and a
// second such base would be ambiguous.
class LogWindowCloseKey : public WholeApp, public ::testing::WithParamInterface<QKeyCombination> {};

TEST_P(LogWindowCloseKey, PutsTheLogAwayAndItStillLogs)
{
    LogWindow &log = torvane_->logWindow();
    // Opened through the action, so that this test does not depend on the Ctrl+L key as well.
    torvane_->mainWindow().showLogAction()->trigger();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&log));
    activate(&log);
    // The key reaches the text view, which has the focus, as a user's would.
    log.textView()->setFocus();
    QTest::keyClick(log.textView(), GetParam().key(), GetParam().keyboardModifiers());
    EXPECT_TRUE(waitFor([&] { return !log.isVisible(); }));
    // Written after the window is gone from the screen: the text can only arrive if closing hid
    // the window and kept its view. endsWith allows for lines logged earlier.
    torvane_->real().reports().log(QStringLiteral("after\n"));
    EXPECT_TRUE(log.textView()->toPlainText().endsWith(QStringLiteral("after\n")));
    EXPECT_TRUE(torvane_->mainWindow().isVisible()) << "only the log goes away";
}

INSTANTIATE_TEST_SUITE_P(Keys, LogWindowCloseKey,
                         ::testing::Values(QKeyCombination(Qt::ControlModifier, Qt::Key_W),
                                           QKeyCombination(Qt::Key_Escape)),
                         [](const auto &info) {
                             // Test names may hold only letters, digits and underscores, so the
                             // "+" of Ctrl+W has to go.
                             return info.param.key() == Qt::Key_Escape ? std::string("Escape")
                                                                       : std::string("CtrlW");
                         });

TEST_F(WholeApp, HelpMenuOpensTheAboutBoxFromTheKeyboard)
{
    MainWindow &window = torvane_->mainWindow();
    QMenu *help = menu(QStringLiteral("Help"));
    ASSERT_NE(help, nullptr);
    QTest::keyClick(&window, Qt::Key_H, Qt::AltModifier);
    ASSERT_TRUE(waitFor([&] { return help->isVisible(); })) << "Alt+H opens the Help menu";
    // Sent to the menu and not to the main window, because an open popup is what takes the
    // keyboard.
    QTest::keyClick(help, Qt::Key_Down);
    QTest::keyClick(help, Qt::Key_Return);
    ASSERT_TRUE(waitFor([&] { return torvane_->aboutBox().isVisible(); }));
    EXPECT_TRUE(torvane_->aboutBox().text().startsWith(QStringLiteral("Torvane ")));
    EXPECT_TRUE(torvane_->aboutBox().text().contains(QCoreApplication::applicationVersion()));
}

// The windows a command of the main window opens over it.
struct OverMainWindow {
    const char *name;
    // A pointer to the MainWindow getter, called on the running window, as the parameters are made
    // before any application exists.
    QAction *(MainWindow::*command)() const;
    // A plain function pointer, which the lambdas in the table convert to because they capture
    // nothing.
    QWidget &(*window)(TorvaneApplication &);
};

class OpensOverTheMainWindow : public WholeApp, public ::testing::WithParamInterface<OverMainWindow> {};

TEST_P(OpensOverTheMainWindow, CentredOnItKeptAboveItAndGoneWithIt)
{
    MainWindow &main = torvane_->mainWindow();
    // Off the screen's centre, where a window that ignores the main one would
    // open as well, with room on the screen for the window to open centred.
    main.setGeometry(QRect(QPoint(0, 0), QSize(700, 500)));
    // A window manager may apply the new geometry later, so the size is awaited before any
    // position is measured.
    ASSERT_TRUE(waitFor([&] { return main.width() == 700; }));
    // Guards the test itself. On a 1920 by 1080 screen at the origin, the screen's centre is (959,
    // 539) and that of a frameless 700 by 500 window at (0, 0) is (349, 249), a distance of 610 +
    // 290 = 900. Were the two centres close, a window centred on the screen would pass as centred
    // on the main one.
    ASSERT_GT((main.frameGeometry().center() - main.screen()->geometry().center()).manhattanLength(), 40);
    (main.*GetParam().command)()->trigger();
    QWidget &window = GetParam().window(*torvane_);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    // What the window manager keeps above the main window and centres on it.
    ASSERT_NE(window.windowHandle(), nullptr);
    EXPECT_EQ(window.windowHandle()->transientParent(), main.windowHandle());
    const QPoint centre = window.frameGeometry().center();
    const QPoint mainCentre = main.frameGeometry().center();
    // Leaves a few pixels for rounding and frames: being off by 1 across and 2 down counts as 3
    // and passes.
    EXPECT_LE((centre - mainCentre).manhattanLength(), 4)
        << "at " << centre.x() << "," << centre.y() << ", the main window's centre at " << mainCentre.x()
        << "," << mainCentre.y();

    // The main window is its one owner: it goes with it, and only once.
    QPointer<QWidget> kept(&window);
    // Destroys the application within the test, so that the QPointer can show the window went too.
    // The reference is not to be used from here on.
    torvane_.reset();
    EXPECT_TRUE(kept.isNull());
}

INSTANTIATE_TEST_SUITE_P(
    Windows, OpensOverTheMainWindow,
    ::testing::Values(OverMainWindow{"Preferences", &MainWindow::preferencesAction,
                                     [](TorvaneApplication &app) -> QWidget & { return app.preferences(); }},
                      OverMainWindow{"About", &MainWindow::aboutAction,
                                     [](TorvaneApplication &app) -> QWidget & { return app.aboutBox(); }}),
    [](const auto &info) { return std::string(info.param.name); });

// What the About box says of the tools the settings name.
struct AboutCase {
    const char *name;
    bool node;
    const char *coffee; // a stand-in in the test data, "real", or "" for unset
    // A regular expression for the whole line, in which COFFEE is replaced by the path under test.
    const char *compilerLine;
    // As above, with NODE replaced by the path of the real Node.
    const char *nodeLine;
};

// GoogleTest finds this by its name and the argument's type, and prints the row's name instead of
// the bytes of the struct.
void PrintTo(const AboutCase &row, std::ostream *out)
{
    *out << row.name;
}

class AboutBoxTools : public ::testing::TestWithParam<AboutCase> {};

TEST_P(AboutBoxTools, SayWhatEachToolIsOrWhyNot)
{
    const AboutCase &row = GetParam();
    const QString node = realapp::realNode();
    const QString realCoffee = realapp::realCoffee();
    // Needed even by the rows that leave the tools unset, so a machine without them fails every
    // row with this message.
    ASSERT_FALSE(node.isEmpty() || realCoffee.isEmpty()) << "node and coffee must be installed";
    QString coffee = QString::fromUtf8(row.coffee);
    if (coffee == QLatin1String("real"))
        coffee = realCoffee;
    else if (!coffee.isEmpty())
        coffee = QStringLiteral(TORVANE_TEST_DATA_DIR "/stand-ins/") + coffee;

    MemoryUserDefaults defaults;
    // An unset tool has no key at all in the defaults, which is not the same as a key holding an
    // empty path.
    if (row.node)
        defaults.setString(DefaultsKey::node, node);
    if (!coffee.isEmpty())
        defaults.setString(DefaultsKey::coffee, coffee);

    AboutBox box(&defaults);
    box.show();
    // Asking never holds up the window: the box is up before any tool answered.
    EXPECT_TRUE(box.isVisible());
    // The row whose compiler never answers settles only once the box gives up on it, so the wait
    // must be longer than the box's own time limit.
    ASSERT_TRUE(waitFor([&] { return box.settled(); }, 3 * AboutBox::answerTimeoutMs));

    // The path is escaped so that its dots match only dots. With a compiler at /opt/coffee, the
    // first row accepts "CoffeeScript version 2.7.0 (/opt/coffee)".
    const QString compilerLine = QString::fromUtf8(row.compilerLine)
                                     .replace(QStringLiteral("COFFEE"), QRegularExpression::escape(coffee));
    const QString nodeLine =
        QString::fromUtf8(row.nodeLine).replace(QStringLiteral("NODE"), QRegularExpression::escape(node));
    // Anchored at both ends, so that extra text around the expected line fails too.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^") + compilerLine + QStringLiteral("$"))
                    .match(box.compilerLine())
                    .hasMatch())
        << box.compilerLine().toStdString() << " does not match " << compilerLine.toStdString();
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^") + nodeLine + QStringLiteral("$"))
                    .match(box.nodeLine())
                    .hasMatch())
        << box.nodeLine().toStdString() << " does not match " << nodeLine.toStdString();
    // The lines checked above must also be in the text the box shows, not just in its getters.
    EXPECT_TRUE(box.informativeText().contains(box.compilerLine()));
    EXPECT_TRUE(box.informativeText().contains(box.nodeLine()));
}

INSTANTIATE_TEST_SUITE_P(
    Settings, AboutBoxTools,
    ::testing::Values(
        AboutCase{"BothReal", true, "real", R"(CoffeeScript version [0-9.]+ \(COFFEE\))",
                  R"(v[0-9.]+ \(NODE\))"},
        AboutCase{"NothingSet", false, "", "not found. Set the CoffeeScript compiler in Preferences.",
                  "not found. Set the Node executable in Preferences."},
        AboutCase{"CompilerWithoutNode", false, "real", "COFFEE, whose version only Node can tell.",
                  "not found. Set the Node executable in Preferences."},
        AboutCase{"CompilerThatFailsSilently", true, "empty-failure.js",
                  R"(COFFEE did not tell its version \(exit status 1\).)", R"(v[0-9.]+ \(NODE\))"},
        AboutCase{"CompilerThatNeverAnswers", true, "never-answers.js",
                  R"(COFFEE did not answer within 5 s.)", R"(v[0-9.]+ \(NODE\))"}),
    [](const ::testing::TestParamInfo<AboutCase> &info) { return std::string(info.param.name); });

} // namespace
