// The controller's Pause Compiling, the folders paused one by one, Compile All
// Now and the compile that follows a tool being set, as the window's commands
// reach them: on the settings file, with the event source a fake and every
// compile journaled.
#include "app/MainWindow.h"
#include "app/TorvaneAppDelegate.h"
#include "app/WatcherListController.h"
#include "app/WatcherListModel.h"
#include "compile/Watcher.h"
#include "platform/files/NativePath.h"
#include "platform/files/PosixFileSystem.h"
#include "platform/store/SettingsUserDefaults.h"
#include "report/LogReporter.h"
#include "report/ReportFanOut.h"
#include "support/CountedWalks.h"
#include "support/FakeFolderEventSource.h"
#include "support/Journal.h"
#include "support/NullServices.h"
#include "support/QtPrinters.h"
#include "support/RecordingWorkspace.h"
#include "support/Waiting.h"

#include <QAction>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QItemSelectionModel>
#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <memory>

namespace {

// What the controller made happen, in order: "scan FOLDER", "compile FILE".

class PauseAndCompileAllTest : public ::testing::Test {
protected:
    // Both tools point at the test program itself, a file sure to exist. With a path that does not
    // exist, a folder ends with "CoffeeScript compiler not found" instead of compiling, as the
    // last test shows.
    void SetUp() override
    {
        ASSERT_TRUE(root_.isValid());
        ASSERT_TRUE(storage_.isValid());
        openSettings();
        const QString tool = QCoreApplication::applicationFilePath();
        defaults_->setString(DefaultsKey::node, tool);
        defaults_->setString(DefaultsKey::coffee, tool);
    }
    // Needed for its order: left to the members' own destruction, the window and the list would go
    // before the controller that was given pointers to them.
    void TearDown() override { quit(); }

    QString settingsFile() const { return storage_.filePath(QStringLiteral("Torvane.conf")); }
    // Makes the settings object and the services together, because services_ holds a plain pointer
    // to it. Whoever replaces defaults_ must come through here before the next launch.
    void openSettings()
    {
        defaults_ = std::make_unique<SettingsUserDefaults>(settingsFile());
        services_ = Services{defaults_.get(), &compiler_, &files_,    &images_, &notifier_,
                             &console_,       &beeper_,   &reporter_, &reports_};
    }
    void launch()
    {
        // The controller calls this to get its event source and becomes the owner. The test keeps
        // only a plain pointer for delivering changes, which is good until the controller lets the
        // source go.
        controller_ = std::make_unique<TorvaneAppDelegate>(services_, &workspace_, [this] {
            auto source = std::make_unique<FakeFolderEventSource>();
            source_ = source.get();
            // Converted by hand because the lambda's return type is deduced, and would otherwise
            // be a pointer to the fake.
            return std::unique_ptr<FolderEventSource>(std::move(source));
        });
        paths_ = std::make_unique<WatcherListController>();
        window_ = std::make_unique<MainWindow>();
        controller_->setPaths(paths_.get());
        controller_->setWindow(window_.get());
        // The list and the window are connected before the launch call, which is what starts the
        // work. Clearing the journal just before it means that, after launch(), the journal holds
        // what the start-up did and nothing from an earlier run.
        journal_.lines.clear();
        controller_->applicationDidFinishLaunching();
        settle();
    }
    void quit()
    {
        // The controller goes first, while the list and the window it points to still exist.
        controller_.reset();
        paths_.reset();
        window_.reset();
    }
    // Quits and starts again on the same settings file, read anew.
    void restart()
    {
        quit();
        // Writes out pending changes before the settings object is dropped, so that the next one
        // reads them from the file. The controller is gone by now and can change nothing more.
        ASSERT_TRUE(defaults_->synchronize());
        defaults_.reset();
        openSettings();
        launch();
    }
    // Served until no folder compiles; a paused folder's due scan waits.
    void settle()
    {
        // Holds at once when the list is empty or all folders are idle. Tests call it before
        // reading the journal, which could otherwise lack compiles still under way.
        ASSERT_TRUE(waitFor([&] {
            const QList<Watcher *> records = paths_->content();
            return std::none_of(records.begin(), records.end(),
                                [](const Watcher *record) { return record->isCompiling(); });
        }));
    }

    // Names in files may contain a subfolder, as "lib/two.coffee" does. Returns the folder's full
    // path, the form the journal is compared with.
    QString makeFolder(const QString &name, const QStringList &files)
    {
        const QString path = root_.filePath(name);
        EXPECT_TRUE(QDir().mkpath(path));
        for (const QString &file : files)
            save(path + QLatin1Char('/') + file);
        return path;
    }
    // A save: new content under a date no scan has seen.
    void save(const QString &file)
    {
        QDir().mkpath(QFileInfo(file).path());
        QFile out(file);
        EXPECT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
        out.write("x = 1\n");
        // Closed before the date is set, since a later flush of the buffered text would put the
        // current time back.
        out.close();
        // Each save is dated one second after the one before, so two saves in quick succession
        // still differ. The braces are evaluated left to right: the first save raises saves_ to 1,
        // then reads it, and both the access and the modification time become 1'600'000'001. The
        // bytes written are the same each time, so the date alone tells a save of an existing
        // file.
        const timespec times[2] = {{1'600'000'000 + ++saves_, 0}, {1'600'000'000 + saves_, 0}};
        EXPECT_EQ(utimensat(AT_FDCWD, QFile::encodeName(file).constData(), times, 0), 0);
    }
    void deliver(const QString &folder)
    {
        // Writing a file tells the controller nothing here, as the source is a fake: a test must
        // save and then deliver the folder.
        source_->deliverBatch({folder});
        settle();
    }
    void select(const QList<int> &rows)
    {
        QItemSelectionModel *selection = paths_->selectionModel();
        // Replaces the earlier selection; an empty list leaves nothing selected.
        selection->clearSelection();
        for (int row : rows)
            selection->select(selection->model()->index(row, 0),
                              QItemSelectionModel::Select | QItemSelectionModel::Rows);
        // Brings the folder actions up to date with the selection, so their enabled state can be
        // checked right after this call.
        controller_->validateFolderActions();
    }
    QString stateOfRow(int row) const
    {
        const WatcherListModel *model = paths_->contentModel();
        return model->data(model->index(row, WatcherListModel::StateColumn)).toString();
    }
    // What the settings file itself holds under key.
    QVariant inTheFile(const QString &key)
    {
        // Flushed first, as a change may still be only in memory. The value is then read by a
        // separate QSettings, and is invalid when the key is absent.
        EXPECT_TRUE(defaults_->synchronize());
        return QSettings(settingsFile(), QSettings::NativeFormat).value(key);
    }

    QTemporaryDir root_;
    QTemporaryDir storage_;
    // Comes before the compiler and the file system below, which are both built on it and write
    // their lines to it in one common order.
    Journal journal_;
    std::unique_ptr<SettingsUserDefaults> defaults_;
    JournalCompiler compiler_{journal_};
    JournalWalks files_{journal_};
    nullparts::Images images_;
    nullparts::Notifier notifier_;
    nullparts::Console console_;
    nullparts::SilentBeeper beeper_;
    // Declared before the reporter, which takes its address, as it takes those of the sinks above.
    ReportFanOut reports_{&notifier_, &images_, &beeper_, &console_};
    LogReporter reporter_{&console_, &reports_};
    RecordingWorkspace workspace_;
    Services services_;
    std::unique_ptr<TorvaneAppDelegate> controller_;
    std::unique_ptr<WatcherListController> paths_;
    std::unique_ptr<MainWindow> window_;
    FakeFolderEventSource *source_ = nullptr;
    int saves_ = 0;
};

TEST_F(PauseAndCompileAllTest, PauseCompilingHoldsEveryChangeAndResumeScansEachFolderThatChangedOnce)
{
    const QString a = makeFolder(QStringLiteral("a"), {QStringLiteral("one.coffee")});
    const QString b = makeFolder(QStringLiteral("b"), {QStringLiteral("two.coffee")});
    const QString c = makeFolder(QStringLiteral("c"), {QStringLiteral("three.coffee")});
    launch();
    controller_->addFolderPaths({a, b, c});
    settle();
    // Adding the folders compiled them; those lines must not count in what follows.
    journal_.lines.clear();

    controller_->setCompilingPaused(true);
    EXPECT_TRUE(controller_->isCompilingPaused());
    EXPECT_TRUE(window_->pauseCompilingAction()->isChecked());
    for (int row = 0; row < 3; ++row)
        EXPECT_EQ(stateOfRow(row), QStringLiteral("Paused"));
    save(a + QStringLiteral("/one.coffee"));
    deliver(a);
    save(a + QStringLiteral("/new.coffee"));
    // The same folder spelled with a slash at its end. Together with the delivery above, this
    // makes two changes in a, which must still lead to a single scan.
    deliver(a + QStringLiteral("/"));
    save(b + QStringLiteral("/two.coffee"));
    deliver(b);
    // An empty prefix takes lines of all kinds, so this covers scans as well as compiles.
    EXPECT_EQ(journal_.take(QString()), QStringList()) << "nothing walked, nothing compiled";
    EXPECT_TRUE(source_->watching()) << "the changes are still seen";

    controller_->setCompilingPaused(false);
    settle();
    // With a prefix given, the lines come back without it, leaving the folders: a once for its two
    // deliveries, b once, and c not at all because nothing in it changed.
    EXPECT_EQ(journal_.take(QStringLiteral("scan ")), (QStringList{a, b}));
    EXPECT_EQ(stateOfRow(0), QStringLiteral("Watching"));
    // Resuming removes the key instead of storing false.
    EXPECT_FALSE(inTheFile(DefaultsKey::paused).isValid());
}

TEST_F(PauseAndCompileAllTest, ResumeCompilesTheChangedSourcesOnly)
{
    const QString a =
        makeFolder(QStringLiteral("a"), {QStringLiteral("one.coffee"), QStringLiteral("two.coffee")});
    launch();
    controller_->addFolderPaths({a});
    settle();
    controller_->setCompilingPaused(true);
    save(a + QStringLiteral("/two.coffee"));
    deliver(a);
    // Drops the compiles of the first scan, in which one.coffee was compiled too. Its date has not
    // changed since, so only two.coffee is due after the resume.
    journal_.lines.clear();
    controller_->setCompilingPaused(false);
    settle();
    EXPECT_EQ(journal_.take(QStringLiteral("compile ")), QStringList{a + QStringLiteral("/two.coffee")});
}

// The pause is in the settings file, beside the folder list, whose archive
// stays as any version writes and reads it.
TEST_F(PauseAndCompileAllTest, AFolderPausedOnItsOwnStaysPausedAfterARestartAndItsResumeCompilesEverySource)
{
    const QString a =
        makeFolder(QStringLiteral("a"), {QStringLiteral("one.coffee"), QStringLiteral("two.coffee")});
    const QString b = makeFolder(QStringLiteral("b"), {QStringLiteral("three.coffee")});
    launch();
    controller_->addFolderPaths({a, b});
    settle();
    // Kept for comparison: pausing a folder must leave the stored folder list exactly as it was.
    const QVariant listBefore = inTheFile(DefaultsKey::watchers);
    select({0});
    EXPECT_TRUE(window_->pauseFoldersAction()->isEnabled());
    EXPECT_FALSE(window_->resumeFoldersAction()->isEnabled());
    controller_->pauseFolders(window_->pauseFoldersAction());
    // The selection did not change, so pausing must itself have brought the two actions up to
    // date.
    EXPECT_FALSE(window_->pauseFoldersAction()->isEnabled());
    EXPECT_TRUE(window_->resumeFoldersAction()->isEnabled());
    EXPECT_EQ(inTheFile(DefaultsKey::pausedFolders).toStringList(), QStringList{a});
    EXPECT_EQ(inTheFile(DefaultsKey::watchers), listBefore);

    restart();
    // The start-up compile covers b alone, as a is still paused and its own compile waits.
    EXPECT_EQ(journal_.take(QStringLiteral("compile ")), QStringList{b + QStringLiteral("/three.coffee")});
    EXPECT_EQ(stateOfRow(0), QStringLiteral("Paused"));
    EXPECT_EQ(stateOfRow(1), QStringLiteral("Watching"));
    // A pause of one folder is kept apart from the pause of all compiling.
    EXPECT_FALSE(window_->pauseCompilingAction()->isChecked());

    // A mixed selection enables both actions, since each has a folder it can act on.
    select({0, 1});
    EXPECT_TRUE(window_->pauseFoldersAction()->isEnabled()) << "b is not paused yet";
    EXPECT_TRUE(window_->resumeFoldersAction()->isEnabled());
    controller_->resumeFolders(window_->resumeFoldersAction());
    settle();
    QStringList compiled = journal_.take(QStringLiteral("compile "));
    // Sorted because the order in which sources compile is not what is tested.
    compiled.sort();
    // Neither source was saved again, yet both compile, because the start-up compile held back by
    // the pause was a full one. b was selected too but was not paused, so resuming it compiles
    // nothing.
    EXPECT_EQ(compiled, (QStringList{a + QStringLiteral("/one.coffee"), a + QStringLiteral("/two.coffee")}));
    EXPECT_EQ(stateOfRow(0), QStringLiteral("Watching"));
    // The key goes with the last paused folder; no empty list stays behind.
    EXPECT_FALSE(inTheFile(DefaultsKey::pausedFolders).isValid());
}

TEST_F(PauseAndCompileAllTest, PauseCompilingStaysAcrossARestartAndHoldsTheStartUpCompile)
{
    const QString a = makeFolder(QStringLiteral("a"), {QStringLiteral("one.coffee")});
    launch();
    controller_->addFolderPaths({a});
    settle();
    controller_->setCompilingPaused(true);
    restart();
    EXPECT_TRUE(window_->pauseCompilingAction()->isChecked());
    EXPECT_EQ(stateOfRow(0), QStringLiteral("Paused"));
    // The whole journal is empty: the paused start-up does not even walk the folder.
    EXPECT_EQ(journal_.take(QString()), QStringList());
    controller_->setCompilingPaused(false);
    settle();
    // The compile held back at start-up is made up for, though the file was not saved in between.
    EXPECT_EQ(journal_.take(QStringLiteral("compile ")), QStringList{a + QStringLiteral("/one.coffee")});
}

TEST_F(PauseAndCompileAllTest, RemovingAPausedFolderForgetsItsPause)
{
    const QString a = makeFolder(QStringLiteral("a"), {QStringLiteral("one.coffee")});
    const QString b = makeFolder(QStringLiteral("b"), {QStringLiteral("two.coffee")});
    launch();
    controller_->addFolderPaths({a, b});
    settle();
    select({0, 1});
    // Both folders are paused, so that the check at the end can tell forgetting a's pause from
    // forgetting them all.
    controller_->pauseFolders(nullptr);
    select({0});
    controller_->deleteFolder(nullptr);
    EXPECT_EQ(inTheFile(DefaultsKey::pausedFolders).toStringList(), QStringList{b});
}

TEST_F(PauseAndCompileAllTest, CompileAllNowCompilesEverySourceOfTheSelectedFoldersOnly)
{
    // One source lies in a subfolder, to show that the full compile goes below the top level.
    const QString a =
        makeFolder(QStringLiteral("a"), {QStringLiteral("one.coffee"), QStringLiteral("lib/two.coffee")});
    const QString b = makeFolder(QStringLiteral("b"), {QStringLiteral("three.coffee")});
    launch();
    controller_->addFolderPaths({a, b});
    settle();
    journal_.lines.clear();
    select({});
    // With nothing selected there is no folder to compile, so the command is off.
    EXPECT_FALSE(window_->compileAllNowAction()->isEnabled());
    select({0});
    ASSERT_TRUE(window_->compileAllNowAction()->isEnabled());
    controller_->compileAllNow(window_->compileAllNowAction());
    settle();
    QStringList compiled = journal_.take(QStringLiteral("compile "));
    compiled.sort();
    // None of these files changed since the first compile, so a scan for changes alone would have
    // compiled nothing. b was not selected and must not appear.
    EXPECT_EQ(compiled,
              (QStringList{a + QStringLiteral("/lib/two.coffee"), a + QStringLiteral("/one.coffee")}));
}

// Asked of a paused folder, the full compile waits for its resume.
TEST_F(PauseAndCompileAllTest, CompileAllNowOnAPausedFolderCompilesEverySourceWhenItResumes)
{
    const QString a = makeFolder(QStringLiteral("a"), {QStringLiteral("one.coffee")});
    launch();
    controller_->addFolderPaths({a});
    settle();
    select({0});
    controller_->pauseFolders(nullptr);
    journal_.lines.clear();
    controller_->compileAllNow(nullptr);
    settle();
    // The request is remembered and not carried out: no walk and no compile while the folder is
    // paused.
    EXPECT_EQ(journal_.take(QString()), QStringList());
    controller_->resumeFolders(nullptr);
    settle();
    // The file is unchanged, so it is the remembered request that compiles it, not a change found
    // on resuming.
    EXPECT_EQ(journal_.take(QStringLiteral("compile ")), QStringList{a + QStringLiteral("/one.coffee")});
}

// The path set in Preferences or by a chooser is a settings change; nothing
// is saved again.
TEST_F(PauseAndCompileAllTest, SourcesLeftForWantOfAToolAreCompiledOnceTheToolIsSet)
{
    // Compiled while the tool was still in place, so it has nothing left over when the compiler's
    // path is set again.
    const QString ready = makeFolder(QStringLiteral("ready"), {QStringLiteral("done.coffee")});
    const QString a =
        makeFolder(QStringLiteral("a"), {QStringLiteral("one.coffee"), QStringLiteral("two.coffee")});
    launch();
    controller_->addFolderPaths({ready});
    settle();
    journal_.lines.clear();
    // Kept so the path can be put back later. SetUp stored a value under this key, so there is one
    // to read.
    const QString coffee = *defaults_->stringForKey(DefaultsKey::coffee);
    defaults_->setString(DefaultsKey::coffee, root_.filePath(QStringLiteral("no-such-coffee")));
    controller_->addFolderPaths({a});
    settle();
    EXPECT_EQ(journal_.take(QStringLiteral("compile ")), QStringList());
    // Row 1 is a, the second folder added. Its two sources give one failure between them, since
    // the missing tool is reported for the folder and not for each file.
    ASSERT_EQ(paths_->content().value(1)->outcome().failures().size(), 1);
    EXPECT_EQ(paths_->content().value(1)->outcome().failures().first().title,
              QStringLiteral("CoffeeScript compiler not found"));

    // A change to a setting that names neither tool must not set off the compile that is still
    // owed.
    defaults_->setString(DefaultsKey::editor, QStringLiteral("gedit"));
    settle();
    EXPECT_EQ(journal_.take(QStringLiteral("scan ")), QStringList()) << "another setting scans nothing";
    defaults_->setString(DefaultsKey::coffee, coffee);
    settle();
    const QStringList walked = journal_.take(QString());
    // The journal was taken whole, so these lines keep their prefix. Only a appears; ready had
    // compiled everything before the path was changed.
    EXPECT_EQ(walked.filter(QStringLiteral("scan ")), QStringList{QStringLiteral("scan ") + a})
        << "a folder without such sources is not walked";
    // Both sources of a, each compiled once, though neither was saved again.
    EXPECT_EQ(walked.filter(QStringLiteral("compile ")).size(), 2);
    // The stand-in writes no output, so each source is a failure of its own.
    for (const FolderOutcome::Failure &failure : paths_->content().value(1)->outcome().failures())
        EXPECT_NE(failure.title, QStringLiteral("CoffeeScript compiler not found"));
}

} // namespace
