/*
 * Drives a TorvaneAppDelegate and checks what it lists, scans, saves and watches. A test fills the
 * settings, calls launch(), acts through a drop, a chooser or a batch of events, and waits in
 * settle(), since compiles and source counts end later in the event loop. The recording services
 * share one Journal, so the order of their effects can be compared, and a second launch() on the
 * same settings plays a restart. Chooser tests must arm their dialog callback before the call that
 * opens the dialog. The last tests use a settings file on disk and a real compiler.
 */
#include "app/TorvaneAppDelegate.h"
#include "app/WatcherListController.h"
#include "app/WatcherListModel.h"
#include "compile/Watcher.h"
#include "log/LogWindow.h"
#include "platform/desktop/Beeper.h"
#include "platform/desktop/ConsoleLog.h"
#include "platform/desktop/DesktopNotifier.h"
#include "platform/desktop/ImageLibrary.h"
#include "platform/files/NativePath.h"
#include "platform/files/PosixFileSystem.h"
#include "platform/process/ProcessRunner.h"
#include "platform/store/KeyedArchiver.h"
#include "platform/store/KeyedUnarchiver.h"
#include "report/LogReporter.h"
#include "report/LogSink.h"
#include "report/ReportFanOut.h"
#include "support/CountedWalks.h"
#include "support/DialogDriver.h"
#include "support/FakeFolderEventSource.h"
#include "support/Journal.h"
#include "support/MemoryUserDefaults.h"
#include "support/NullServices.h"
#include "support/QtPrinters.h"
#include "support/RealApp.h"
#include "support/RecordingWorkspace.h"
#include "support/Waiting.h"
#include "support/WithoutCapabilities.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QItemSelectionModel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QRect>
#include <QRegularExpression>
#include <QSaveFile>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QUrl>

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <functional>
#include <linux/capability.h>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace {

// One ordered record of everything the controller makes happen, so a test can
// tell what came before what.

class JournalConsole : public ConsoleLog {
public:
    explicit JournalConsole(Journal &journal) : journal_(journal) {}
    // The tests search the journal by the beginning of a line, so the word in front is part of
    // what they match, as in "console started: ".
    void log(const QString &text) override { journal_.lines.append(QStringLiteral("console ") + text); }

private:
    Journal &journal_;
};

class JournalNotifier : public DesktopNotifier {
public:
    explicit JournalNotifier(Journal &journal) : journal_(journal) {}
    void registerApplication(const QString &) override { journal_.lines.append(QStringLiteral("register")); }
    // Keeps the title and the description and drops the other arguments. A missing description is
    // written as "(none)", which tells it from an empty one.
    void postNotification(const QString &title, const std::optional<QString> &description, const QString &,
                          const std::optional<QByteArray> &, int, bool, const QVariant &) override
    {
        journal_.lines.append(QStringLiteral("notify ") + title + QStringLiteral(": ") +
                              description.value_or(QStringLiteral("(none)")));
    }

private:
    Journal &journal_;
};

// Wires a controller to fakes for everything around it except the disk: folders are real ones
// below root_. SetUp fills the settings but starts nothing, so a test can still change a stored
// value before it calls launch().
class ControllerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(root_.isValid());
        // Something must exist at both tool paths for the compile job to run.
        const QString tool = QCoreApplication::applicationFilePath();
        // The test program itself serves as both tools, because it is one file that surely exists
        // while the test runs.
        defaults_.setString(QStringLiteral("node"), tool);
        defaults_.setString(QStringLiteral("coffee"), tool);
        services_ = Services{&defaults_, &compiler_, &files_,    &images_, &notifier_,
                             &console_,  &beeper_,   &reporter_, &reports_};
    }

    // Builds a controller the way the application does, and launches it.
    void launch()
    {
        // The assignment destroys the controller of an earlier launch() once the new one is built.
        // defaults_ stays as it was, which is what makes a second call a restart with the stored
        // settings.
        controller_ = std::make_unique<TorvaneAppDelegate>(services_, &workspace_, [this] {
            auto source = std::make_unique<FakeFolderEventSource>();
            // The controller owns the source; the test keeps a plain pointer to deliver events and
            // read the calls. The pointer is set when the controller asks for its source, and a
            // later launch() replaces it.
            source_ = source.get();
            return std::unique_ptr<FolderEventSource>(std::move(source));
        });
        // Replaced after the earlier controller is gone, which had been given a pointer to the
        // list that is dropped here.
        paths_ = std::make_unique<WatcherListController>();
        controller_->setPaths(paths_.get());
        // Cleared after the wiring and before the start, so the journal holds what the start
        // itself did and nothing from an earlier launch.
        journal_.lines.clear();
        controller_->applicationDidFinishLaunching();
        settle();
    }

    // Compiles run from the event loop, and the sources of folders being
    // added are counted on a thread: served until all of that is over.
    void settle()
    {
        // A failed assertion here leaves settle() and not the test that called it; the test goes
        // on and fails in its own checks too.
        ASSERT_TRUE(waitFor([&] {
            // Has to be asked first: while sources are still being counted the new folders may not
            // be listed yet, and a look at the records alone would find nothing busy and return
            // too early.
            if (controller_ && controller_->isAddingFolders())
                return false;
            const QList<Watcher *> records = paths_ ? paths_->content() : QList<Watcher *>();
            return std::none_of(records.begin(), records.end(),
                                [](const Watcher *record) { return record->isCompiling(); });
        }));
    }
    // The chooser blocks until it is closed, so whenFileDialogOpens must have been called before
    // this.
    void addFolder()
    {
        controller_->addFolder(nullptr);
        settle();
    }
    // One call stands for one batch: the paths arrive together, which matters because scans are
    // counted per batch. It needs source_, and so a launch() before it.
    void deliverBatch(const QStringList &paths)
    {
        source_->deliverBatch(paths);
        settle();
    }
    void deliver(const QString &path) { deliverBatch({path}); }

    // Can be called again for the same folder to add files, as PathLookupTest does. It returns a
    // value, so it checks with EXPECT: the ASSERT macros work in void functions alone.
    QString makeFolder(const QString &name, const QStringList &files = {})
    {
        const QString path = root_.filePath(name);
        EXPECT_TRUE(QDir().mkpath(path));
        for (const QString &file : files) {
            const QString filePath = path + QLatin1Char('/') + file;
            // File names may contain folders, as lib/deep/er/x.coffee does, and opening a file
            // does not create them.
            QDir().mkpath(QFileInfo(filePath).path());
            QFile out(filePath);
            EXPECT_TRUE(out.open(QIODevice::WriteOnly));
            out.write("x = 1\n");
        }
        return path;
    }

    std::unique_ptr<QMimeData> fileDrag(const QStringList &paths)
    {
        auto data = std::make_unique<QMimeData>();
        QList<QUrl> urls;
        for (const QString &path : paths)
            urls.append(QUrl::fromLocalFile(path));
        data->setUrls(urls);
        return data;
    }

    // Drops behind the last row, so the folders are appended in the order given; on an empty list
    // that row is 0.
    void addByDrop(const QStringList &folders)
    {
        auto drag = fileDrag(folders);
        ASSERT_TRUE(
            controller_->acceptDrop(nullptr, drag.get(), paths_->content().size(), DropOperation::Above));
        settle();
    }

    QStringList contentPaths() const
    {
        QStringList result;
        for (const Watcher *record : paths_->content())
            result.append(record->path());
        return result;
    }

    // Calls that hand the source a list to watch (an empty one stops it).
    int watchCalls() const
    {
        // Counts for the current source alone: a launch() creates a new one, whose count starts at
        // zero. "update /a|/b" adds one, while "flush" and "setLatency 0.5" add none.
        int count = 0;
        for (const QString &call : source_->calls)
            count += call.startsWith(QStringLiteral("update ")) && call != QStringLiteral("update ");
        return count;
    }

    // The rows are those of the selection's model, which is the displayed order. Whatever was
    // selected before is cleared, so an empty list leaves nothing selected.
    void select(const QList<int> &displayedRows)
    {
        QItemSelectionModel *selection = paths_->selectionModel();
        selection->clearSelection();
        for (int row : displayedRows) {
            selection->select(selection->model()->index(row, 0),
                              QItemSelectionModel::Select | QItemSelectionModel::Rows);
        }
    }

    // Members are built from the top down and destroyed from the bottom up. journal_ has to
    // precede the fakes that refer to it, reports_ follows the services whose addresses it takes,
    // and controller_ comes after all it is given, so those outlive it.
    QTemporaryDir root_;
    Journal journal_;
    MemoryUserDefaults defaults_;
    JournalCompiler compiler_{journal_};
    JournalWalks files_{journal_};
    nullparts::Images images_;
    JournalNotifier notifier_{journal_};
    JournalConsole console_{journal_};
    nullparts::SilentBeeper beeper_;
    ReportFanOut reports_{&notifier_, &images_, &beeper_, &console_};
    LogReporter reporter_{&console_, &reports_};
    RecordingWorkspace workspace_;
    Services services_;
    std::unique_ptr<TorvaneAppDelegate> controller_;
    std::unique_ptr<WatcherListController> paths_;
    FakeFolderEventSource *source_ = nullptr;
};

TEST_F(ControllerTest, FirstRunWithoutStoredListWatchesNothing)
{
    // Wired by hand instead of through launch(), which would clear the journal after the wiring;
    // here the factory also notes when it is called.
    controller_ = std::make_unique<TorvaneAppDelegate>(services_, &workspace_, [this] {
        journal_.lines.append(QStringLiteral("create source"));
        auto source = std::make_unique<FakeFolderEventSource>();
        source_ = source.get();
        return std::unique_ptr<FolderEventSource>(std::move(source));
    });
    paths_ = std::make_unique<WatcherListController>();
    controller_->setPaths(paths_.get());
    controller_->applicationDidFinishLaunching();

    EXPECT_EQ(journal_.lines, (QStringList{QStringLiteral("register"), QStringLiteral("create source")}));
    // With no folders the source is set up but gets no "update" call, not even one with an empty
    // list.
    EXPECT_EQ(source_->calls, (QStringList{QStringLiteral("setHandler"), QStringLiteral("setLatency 0.5")}));
    EXPECT_TRUE(paths_->content().isEmpty());
    // A start that found no stored list must not write one.
    EXPECT_FALSE(defaults_.values.contains(QStringLiteral("watchers")));
}

TEST_F(ControllerTest, StoredEmptyListStopsAtTheEmptyTest)
{
    launch();
    // Tells a stored empty list from a missing one: the second launch() has an archive to read and
    // finds no records in it.
    controller_->save(); // an archive of an empty list
    launch();
    EXPECT_TRUE(paths_->content().isEmpty());
    EXPECT_EQ(watchCalls(), 0);
    EXPECT_TRUE(journal_.matching(QStringLiteral("console started:")).isEmpty());
}

// Every stored folder is walked before watching starts, and its sources are
// compiled while it is watched already.
TEST_F(ControllerTest, StartupScansEveryStoredFolderBeforeWatchingAndCompilesAllOfIt)
{
    const QString a =
        makeFolder(QStringLiteral("a"), {QStringLiteral("one.coffee"), QStringLiteral("lib/two.coffee")});
    const QString b =
        makeFolder(QStringLiteral("b"), {QStringLiteral("three.coffee"), QStringLiteral("notes.txt")});
    // Added while it exists and removed before the second start, so the stored list names a folder
    // that is no longer there.
    const QString gone = makeFolder(QStringLiteral("gone"));
    launch();
    addByDrop({b, a, gone});
    ASSERT_TRUE(QDir(gone).removeRecursively());

    launch();
    EXPECT_EQ(contentPaths(), (QStringList{b, a, gone}));
    // Three sources in two folders: one.coffee, lib/two.coffee and three.coffee. notes.txt is not
    // compiled, and the missing folder adds nothing.
    EXPECT_EQ(journal_.matching(QStringLiteral("compile ")).size(), 3);
    const QStringList walks = journal_.matching(QStringLiteral("scan "));
    EXPECT_EQ(walks.size(), 3);
    // If no such line was written, value(0) is an empty string, indexOf gives -1 and the assertion
    // below stops the test before the comparisons.
    const qsizetype started =
        journal_.lines.indexOf(journal_.matching(QStringLiteral("console started: ")).value(0));
    ASSERT_GE(started, 0);
    for (const QString &walk : walks)
        EXPECT_LT(journal_.lines.indexOf(walk), started) << walk.toStdString();
    const QString expectedWatch = QStringLiteral("update ") + QStringList{b, a, gone}.join(QLatin1Char('|'));
    // One call with all three folders in list order. The missing one is handed over too.
    EXPECT_EQ(source_->calls.filter(QStringLiteral("update ")), QStringList{expectedWatch});
}

// batchFor is a plain function pointer, which the lambdas below convert to because they capture
// nothing. It gets the folder at run time, since the temporary path is not known when the cases
// are made.
struct MatchCase {
    const char *name;
    QStringList (*batchFor)(const QString &folder);
    int expectedScans;
};

class EventMatchTest : public ControllerTest, public ::testing::WithParamInterface<MatchCase> {};

TEST_P(EventMatchTest, ScansEachRecordAtOrAboveAChangedFolderOncePerBatch)
{
    // "Café" written composed; the event may name it decomposed.
    const QString folder = makeFolder(QStringLiteral("Caf\u00e9"), {QStringLiteral("lib/deep/er/x.coffee")});
    launch();
    addByDrop({folder});
    // Adding the folder scanned it already; without clearing, that scan would be counted with
    // those of the batch.
    journal_.lines.clear();
    deliverBatch(GetParam().batchFor(folder));
    EXPECT_EQ(journal_.matching(QStringLiteral("scan ")).size(), GetParam().expectedScans);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, EventMatchTest,
    ::testing::Values(
        MatchCase{"SamePath", [](const QString &f) { return QStringList{f}; }, 1},
        MatchCase{"OtherCase", [](const QString &f) { return QStringList{f.toUpper()}; }, 0},
        MatchCase{"Decomposed",
                  [](const QString &f) { return QStringList{f.normalized(QString::NormalizationForm_D)}; },
                  1},
        MatchCase{"Prefix", [](const QString &f) { return QStringList{f.left(f.size() - 1)}; }, 0},
        MatchCase{"SiblingSharingThePrefix",
                  [](const QString &f) { return QStringList{f + QStringLiteral("x/lib")}; }, 0},
        MatchCase{"Parent", [](const QString &f) { return QStringList{QFileInfo(f).path()}; }, 0},
        MatchCase{"SubFolder", [](const QString &f) { return QStringList{f + QStringLiteral("/lib")}; }, 1},
        MatchCase{"FourDeep",
                  [](const QString &f) { return QStringList{f + QStringLiteral("/lib/deep/er/x")}; }, 1},
        MatchCase{"DecomposedSubFolder",
                  [](const QString &f) {
                      // The decomposed spelling has more characters than the listed one, so
                      // comparing the bare beginnings of the two paths would miss that one lies
                      // below the other.
                      return QStringList{
                          (f + QStringLiteral("/lib")).normalized(QString::NormalizationForm_D)};
                  },
                  1},
        MatchCase{"ManyFoldersOfOneTree",
                  [](const QString &f) {
                      // Four changed folders fall under one listed folder, and the batch still
                      // gives one scan, not four.
                      return QStringList{f + QStringLiteral("/lib/deep"), f, f + QStringLiteral("/lib"),
                                         f + QStringLiteral("/lib/deep/er")};
                  },
                  1},
        MatchCase{"TrailingSlash", [](const QString &f) { return QStringList{f + QLatin1Char('/')}; }, 1}),
    [](const auto &info) { return std::string(info.param.name); });

// Two folders named in bytes that are not UTF-8, restored from the stored
// list. Qt would read both names as "\uFFFD": each must still be watched and
// matched by its own bytes, and only the table shows the replacement.
TEST_F(ControllerTest, RestoredFoldersNamedInBytesThatAreNotUtf8AreWatchedAndMatchedByTheirBytes)
{
    // Built from bytes throughout: a QString made by the usual decoding could not be turned back
    // into these names.
    const QByteArray base = QFile::encodeName(root_.path());
    const QList<QByteArray> folders = {base + "/\xff", base + "/\xfe"};
    // QTemporaryDir's own removal cannot name them.
    struct RemovedAtTheEnd {
        const QList<QByteArray> &folders;
        ~RemovedAtTheEnd()
        {
            // FTW_DEPTH visits what a folder holds before the folder itself, as removing a folder
            // needs it empty, and FTW_PHYS does not follow links. The 8 limits the descriptors
            // kept open.
            for (const QByteArray &folder : folders)
                ::nftw(
                    folder.constData(),
                    [](const char *path, const struct stat *, int, struct FTW *) { return ::remove(path); },
                    8, FTW_DEPTH | FTW_PHYS);
        }
    } cleanup{folders};
    std::vector<std::unique_ptr<Watcher>> records;
    for (const QByteArray &folder : folders) {
        ASSERT_EQ(::mkdir(folder.constData(), 0755), 0);
        ASSERT_EQ(::mkdir((folder + "/lib\xe9").constData(), 0755), 0);
        QUrl url;
        url.setScheme(QStringLiteral("file"));
        // The percent form carries the exact bytes, \xff as %FF, in plain ASCII. StrictMode has
        // the path taken as already encoded.
        url.setPath(QString::fromLatin1(folder.toPercentEncoding("/")), QUrl::StrictMode);
        records.push_back(Watcher::initWithURL(url, services_));
    }
    // Stored straight into the settings, so that what the next launch() reads does not depend on
    // the controller's own way of adding folders.
    defaults_.setData(DefaultsKey::watchers,
                      KeyedArchiver::archivedDataWithRootObject({records[0].get(), records[1].get()}));
    records.clear();

    launch();
    // The two texts stay distinct, as the event cases below show, whereas ordinary decoding would
    // make both names the same.
    const QStringList texts = {NativePath::toText(folders[0]), NativePath::toText(folders[1])};
    EXPECT_EQ(contentPaths(), texts);
    EXPECT_EQ(source_->watchedPaths(), texts);
    const QAbstractItemModel *table = paths_->contentModel();
    // The table is the one place where the bytes are given up: it shows the replacement character
    // in place of the name.
    EXPECT_EQ(table->data(table->index(0, 0)).toString(), root_.path() + QStringLiteral("/\ufffd"));

    struct EventCase {
        QString event;
        QStringList scans;
    };
    // The second event lies below the second folder, in a subfolder that is not UTF-8 either, and
    // must scan that folder alone.
    const EventCase cases[] = {
        {texts[0], {QStringLiteral("scan ") + texts[0]}},
        {texts[1] + QLatin1Char('/') + NativePath::toText("lib\xe9"), {QStringLiteral("scan ") + texts[1]}},
        // What QFile::decodeName makes of either name is neither.
        {QFile::decodeName(folders[0]), {}},
    };
    for (const EventCase &c : cases) {
        journal_.lines.clear();
        deliver(c.event);
        EXPECT_EQ(journal_.matching(QStringLiteral("scan ")), c.scans)
            << NativePath::toBytes(c.event).toHex().toStdString();
    }
}

// A file manager drags a folder that is not UTF-8 as the percent escapes of
// its bytes; the folder is added, compiled and watched by those bytes.
TEST_F(ControllerTest, ADroppedFolderNamedInBytesThatAreNotUtf8IsAddedByItsBytes)
{
    const QByteArray folder = QFile::encodeName(root_.path()) + "/caf\xe9";
    ASSERT_EQ(::mkdir(folder.constData(), 0755), 0);
    const QByteArray source = folder + "/app.coffee";
    // Created through the system call with the raw bytes, for the same reason as the folder above
    // it.
    const int fd = ::open(source.constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
    // Holds its own copies of both names and removes the file before the folder, since rmdir
    // refuses a folder that is not empty.
    struct RemovedAtTheEnd {
        QByteArray folder, source;
        ~RemovedAtTheEnd()
        {
            ::unlink(source.constData());
            ::rmdir(folder.constData());
        }
    } cleanup{folder, source};

    launch();
    QMimeData drag;
    // The raw list format is written here, with its CR LF line end, because setUrls would not show
    // that the escapes themselves are read. The slash is exempt from the encoding, so only the odd
    // byte changes: caf\xe9 becomes caf%E9.
    drag.setData(QStringLiteral("text/uri-list"), "file://" + folder.toPercentEncoding("/") + "\r\n");
    EXPECT_EQ(controller_->validateDrop(nullptr, &drag, 0, DropOperation::Above), Qt::CopyAction);
    ASSERT_TRUE(controller_->acceptDrop(nullptr, &drag, 0, DropOperation::Above));
    settle();

    const QString text = NativePath::toText(folder);
    EXPECT_EQ(contentPaths(), QStringList{text});
    EXPECT_EQ(journal_.matching(QStringLiteral("compile ")),
              QStringList{QStringLiteral("compile ") + NativePath::toText(source)});
    EXPECT_EQ(source_->watchedPaths(), QStringList{text});
    // The address to be archived has the same escapes and a closing slash, so the bytes survive
    // being stored and read again.
    EXPECT_EQ(KeyedArchiver::folderURLString(paths_->content()[0]->url()),
              QStringLiteral("file://") + QString::fromLatin1(folder.toPercentEncoding("/")) +
                  QLatin1Char('/'));
}

TEST_F(ControllerTest, EveryBatchScansAgain)
{
    const QString folder = makeFolder(QStringLiteral("f"), {QStringLiteral("src/a.coffee")});
    launch();
    addByDrop({folder});
    journal_.lines.clear();
    // Two paths of one folder in one batch give one scan, and the next batch gives another though
    // it repeats a path: 2 in all.
    deliverBatch({folder + QStringLiteral("/src"), folder});
    deliverBatch({folder + QStringLiteral("/src")});
    EXPECT_EQ(journal_.matching(QStringLiteral("scan ")).size(), 2);
}

TEST_F(ControllerTest, NestedListedFoldersAreEachScannedInListOrder)
{
    const QString outer = makeFolder(QStringLiteral("outer"), {QStringLiteral("src/a.coffee")});
    const QString inner = outer + QStringLiteral("/src");
    launch();
    // The inner folder is listed first. A change in it concerns both records, as one is the folder
    // itself and the other lies above it, and the scans follow the list, not the depth.
    addByDrop({inner, outer});
    journal_.lines.clear();
    deliverBatch({inner, outer});
    EXPECT_EQ(journal_.matching(QStringLiteral("scan ")),
              (QStringList{QStringLiteral("scan ") + inner, QStringLiteral("scan ") + outer}));
}

TEST_F(ControllerTest, FolderListedTwiceIsScannedTwice)
{
    const QString folder = makeFolder(QStringLiteral("twice"), {QStringLiteral("a.coffee")});
    launch();
    addByDrop({folder, folder});
    EXPECT_EQ(source_->watchedPaths(), (QStringList{folder, folder}));
    journal_.lines.clear();
    // Scans are limited to one for a record, not one for a path. The two records of the same
    // folder therefore give 2 scans, although two changed paths match both.
    deliverBatch({folder, folder + QStringLiteral("/sub")});
    EXPECT_EQ(journal_.matching(QStringLiteral("scan ")).size(), 2);
}

TEST_F(ControllerTest, PendingEventsAreHandledAgainstTheChangedList)
{
    const QString f = makeFolder(QStringLiteral("f"));
    const QString g = makeFolder(QStringLiteral("g"));
    launch();
    addByDrop({f, g});
    // Queued events are held back in the source until something flushes it; here that is the
    // removal below.
    source_->queue(f);
    source_->queue(g);
    journal_.lines.clear();
    source_->calls.clear();

    select({0}); // f, still in content order
    controller_->deleteFolder(nullptr);

    // The event for f was still waiting when f was removed, and it finds no record any more. Were
    // the queue flushed before the list changed, f would be scanned as well.
    EXPECT_EQ(journal_.matching(QStringLiteral("scan ")), QStringList{QStringLiteral("scan ") + g});
    // The flush has to come before the new list is handed over, while the source still holds the
    // events of the old one.
    EXPECT_EQ(source_->calls, (QStringList{QStringLiteral("flush"), QStringLiteral("update ") + g}));
    EXPECT_EQ(journal_.matching(QStringLiteral("console started: ")).size(), 1);
}

TEST_F(ControllerTest, RemovingNothingStillSavesAndWatchesTheListAgain)
{
    const QString f = makeFolder(QStringLiteral("f"));
    launch();
    addByDrop({f});
    const int saves = defaults_.writes.value(QStringLiteral("watchers"));
    const int watches = watchCalls();
    // With nothing selected the removal takes out no row, yet the save and the watch follow as
    // usual. Each count goes up by one and the list stays as it is.
    select({});
    controller_->deleteFolder(nullptr);
    EXPECT_EQ(defaults_.writes.value(QStringLiteral("watchers")), saves + 1);
    EXPECT_EQ(watchCalls(), watches + 1);
    EXPECT_EQ(contentPaths(), QStringList{f});

    select({0});
    controller_->deleteFolder(nullptr);
    EXPECT_TRUE(paths_->content().isEmpty());
    // Removing the last folder stops the watching altogether; the source is not left with the old
    // list.
    EXPECT_FALSE(source_->watching());
}

// The value comes from a function so that an archive is read when its test runs, not while the
// cases are being set up.
struct UnreadableCase {
    const char *name;
    QVariant (*stored)();
    // Part of the reason the report gives.
    const char *reason;
};

void PrintTo(const UnreadableCase &c, std::ostream *out)
{
    *out << c.name;
}

// A file that cannot be opened gives an invalid QVariant. The test asserts on that first, so a
// missing fixture does not pass for an unreadable value.
QVariant archiveFixture(const char *name)
{
    QFile file(QStringLiteral(TORVANE_TEST_DATA_DIR "/archives/") + QLatin1String(name));
    return file.open(QIODevice::ReadOnly) ? QVariant(file.readAll()) : QVariant();
}

class UnreadableStoredListTest : public ControllerTest,
                                 public ::testing::WithParamInterface<UnreadableCase> {};

// A stored value this version cannot restore, from a damaged file, another
// version or a hand edit: the start goes on with an empty list, says so once,
// and keeps the value where no save replaces it.
TEST_P(UnreadableStoredListTest, IsKeptAsideAndTheStartGoesOnWithAnEmptyList)
{
    LogWindow log;
    reports_.setLog(&log);
    const QVariant stored = GetParam().stored();
    ASSERT_TRUE(stored.isValid()) << "fixture missing";
    // Put straight into the map, so the value is met at the start exactly as an earlier run or an
    // editor would have left it.
    defaults_.values.insert(QStringLiteral("watchers"), stored);
    const QString report = QStringLiteral("console The stored folder list could not be read completely");

    launch();
    EXPECT_TRUE(paths_->content().isEmpty());
    EXPECT_EQ(watchCalls(), 0);
    EXPECT_EQ(defaults_.objectForKey(DefaultsKey::watchersUnreadable), stored);
    const QStringList reports = journal_.matching(report);
    ASSERT_EQ(reports.size(), 1) << journal_.lines.join('\n').toStdString();
    EXPECT_TRUE(reports[0].contains(QLatin1String(GetParam().reason))) << reports[0].toStdString();
    // The report names the key the value was moved to and the place of the settings, which for
    // these settings is called "memory".
    EXPECT_TRUE(reports[0].contains(QStringLiteral("\"watchers.unreadable\" in memory")))
        << reports[0].toStdString();
    EXPECT_TRUE(log.textView()->toPlainText().contains(QStringLiteral("watchers.unreadable")));

    // Met again at the next start, it is kept once.
    launch();
    // Nothing was saved in between, so the same bad value is still stored and is reported again.
    // The journal was cleared by launch(), which makes the count 1 and not 2. Being equal to the
    // value already kept, it gets no second key ending in ".2".
    EXPECT_EQ(journal_.matching(report).size(), 1);
    EXPECT_FALSE(defaults_.values.contains(DefaultsKey::watchersUnreadable + QStringLiteral(".2")));

    // The next save replaces the list, never the value kept aside.
    addByDrop({makeFolder(QStringLiteral("f"))});
    // The list is an archive again after the save. For the Text case this also shows that the type
    // has changed from a string to bytes.
    EXPECT_EQ(defaults_.values.value(QStringLiteral("watchers")).typeId(), QMetaType::QByteArray);
    EXPECT_NE(defaults_.values.value(QStringLiteral("watchers")), stored);
    EXPECT_EQ(defaults_.objectForKey(DefaultsKey::watchersUnreadable), stored);
}

// Garbage holds a zero byte, so its length is given: 15 characters of text and two more bytes make
// 17. Without the length QByteArray would end at the zero. The reasons differ from case to case,
// so a case refused at the wrong check fails.
INSTANTIATE_TEST_SUITE_P(
    Values, UnreadableStoredListTest,
    ::testing::Values(
        UnreadableCase{"Garbage", [] { return QVariant(QByteArray("not an archive \x00\xff", 17)); },
                       "not a binary property list"},
        UnreadableCase{"DeepNesting", [] { return archiveFixture("not-readable-deep-nesting.archive"); },
                       "nests deeper than 64 levels"},
        UnreadableCase{"ReferenceCycle",
                       [] { return archiveFixture("not-readable-reference-cycle.archive"); }, "in a cycle"},
        UnreadableCase{"SharedFanOut", [] { return archiveFixture("not-readable-shared-fan-out.archive"); },
                       "more than 1048576 values"},
        UnreadableCase{"OffsetTablePastEnd",
                       [] { return archiveFixture("not-readable-offset-table-past-end.archive"); },
                       "offset table lies outside it"},
        UnreadableCase{"ObjectPastTable",
                       [] { return archiveFixture("not-readable-object-past-table.archive"); },
                       "an object of the stored property list lies outside it"},
        UnreadableCase{"Text", [] { return QVariant(QStringLiteral("file:///home/me/project/")); },
                       "the stored value is text, not a folder list"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(ControllerTest, SaveThatCannotReachTheDiskIsReported)
{
    LogWindow log;
    reports_.setLog(&log);
    launch();
    // Set after the start, so the one failing save is that of the folder added next.
    defaults_.synchronizeSucceeds = false;
    addByDrop({makeFolder(QStringLiteral("f"))});
    EXPECT_EQ(journal_.matching(QStringLiteral("console Could not save the folder list")).size(), 1);
    // The failure has to reach the log window as well as the console; a user may have just one of
    // them in view.
    EXPECT_TRUE(log.textView()->toPlainText().contains(QStringLiteral("Could not save the folder list")));
}

// The drop row is 1, between the two folders listed beforehand. The list expected is therefore
// first, then the names given here, then second.
struct DropCase {
    const char *name;
    QStringList entries; // "dir:NAME", "file:NAME", "link:NAME->TARGET", "gone:NAME"
    DropOperation operation;
    bool expectAllowed;
    QStringList expectInserted; // names, in the order they stand from the drop row on
};

class DropTest : public ControllerTest, public ::testing::WithParamInterface<DropCase> {};

TEST_P(DropTest, FollowsTheDropRules)
{
    const DropCase &drop = GetParam();
    const QString first = makeFolder(QStringLiteral("first"));
    const QString second = makeFolder(QStringLiteral("second"));
    launch();
    addByDrop({first, second});
    // Taken after the first two folders were added, so the comparisons below see what this one
    // drop does.
    const int saves = defaults_.writes.value(QStringLiteral("watchers"));
    const int watches = watchCalls();

    QStringList dropped;
    for (const QString &entry : drop.entries) {
        // "link:L->target" splits at the colon into "link" and "L->target", and the arrow then
        // parts the link's name from the folder it points to.
        const QString kind = entry.section(QLatin1Char(':'), 0, 0);
        const QString name = entry.section(QLatin1Char(':'), 1);
        if (kind == QLatin1String("dir")) {
            dropped.append(makeFolder(name));
        } else if (kind == QLatin1String("file")) {
            QFile file(root_.filePath(name));
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            dropped.append(file.fileName());
        } else if (kind == QLatin1String("link")) {
            // Also makes the folder the link leads to; a dangling link would be no folder to the
            // drop.
            const QString target = makeFolder(name.section(QStringLiteral("->"), 1));
            const QString link = root_.filePath(name.section(QStringLiteral("->"), 0, 0));
            ASSERT_TRUE(QFile::link(target, link));
            dropped.append(link);
        } else {
            // For "gone" the path is handed over without anything being made there.
            dropped.append(root_.filePath(name));
        }
    }
    auto drag = fileDrag(dropped);
    const int row = 1;
    EXPECT_EQ(controller_->validateDrop(nullptr, drag.get(), row, drop.operation) == Qt::CopyAction,
              drop.expectAllowed);
    if (drop.operation == DropOperation::On)
        return; // the table never releases a drop that validation refused
    const bool accepted = controller_->acceptDrop(nullptr, drag.get(), row, drop.operation);
    // A drop that inserts nothing is not accepted, and it must cost neither a save nor a new
    // watch. One that inserts two folders costs one of each, not two.
    EXPECT_EQ(accepted, !drop.expectInserted.isEmpty());

    QStringList expected{first};
    for (const QString &name : drop.expectInserted)
        expected.append(root_.filePath(name));
    expected.append(second);
    EXPECT_EQ(contentPaths(), expected);
    EXPECT_EQ(defaults_.writes.value(QStringLiteral("watchers")), saves + (accepted ? 1 : 0));
    EXPECT_EQ(watchCalls(), watches + (accepted ? 1 : 0));
}

// A link is listed under its own name, L, and not under the folder behind it. A file or a vanished
// path among folders is passed over without refusing the rest, while a drag of plain files alone
// is refused, even if one of them is a .coffee file.
INSTANTIATE_TEST_SUITE_P(
    Drops, DropTest,
    ::testing::Values(
        DropCase{"FoldersOnly", {"dir:A", "dir:B"}, DropOperation::Above, true, {"A", "B"}},
        DropCase{"MixedKeepsFoldersTogether",
                 {"dir:A", "file:plain.txt", "dir:B"},
                 DropOperation::Above,
                 true,
                 {"A", "B"}},
        DropCase{"PlainFilesOnly", {"file:one.txt", "file:two.coffee"}, DropOperation::Above, false, {}},
        DropCase{"OntoARow", {"dir:A"}, DropOperation::On, false, {}},
        DropCase{"LinkToAFolder", {"link:L->target"}, DropOperation::Above, true, {"L"}},
        DropCase{"VanishedPathSkipped", {"gone:missing", "dir:A"}, DropOperation::Above, true, {"A"}}),
    [](const auto &info) { return std::string(info.param.name); });

// Folders named on the command line, or handed over by a later launch, with
// a and b already listed.
struct NamedCase {
    // expectSelected is in list order, whatever the order the folders were named in; expectScanned
    // holds the folders that were new.
    const char *name;
    QStringList named; // relative to the test's folder
    QStringList expectListed;
    QStringList expectSelected;
    QStringList expectScanned;
};

class NamedFolderTest : public ControllerTest, public ::testing::WithParamInterface<NamedCase> {
protected:
    // A closing slash, as in "a/", is kept, so the controller gets it as typed and has to match it
    // itself.
    QStringList inRoot(const QStringList &names) const
    {
        QStringList paths;
        for (const QString &name : names)
            paths.append(root_.filePath(name));
        return paths;
    }
};

TEST_P(NamedFolderTest, AListedFolderIsSelectedNotListedAgain)
{
    const NamedCase &named = GetParam();
    makeFolder(QStringLiteral("a"), {QStringLiteral("one.coffee")});
    makeFolder(QStringLiteral("b"), {QStringLiteral("two.coffee")});
    makeFolder(QStringLiteral("c"), {QStringLiteral("three.coffee")});
    launch();
    addByDrop(inRoot({QStringLiteral("a"), QStringLiteral("b")}));
    const int saves = defaults_.writes.value(QStringLiteral("watchers"));
    // Clears the scans made when a and b were added; those that remain are due to the folders
    // named.
    journal_.lines.clear();

    controller_->addFolderPaths(inRoot(named.named));
    settle();

    EXPECT_EQ(contentPaths(), inRoot(named.expectListed));
    QStringList selected;
    for (const Watcher *record : paths_->selectedObjects())
        selected.append(record->path());
    EXPECT_EQ(selected, inRoot(named.expectSelected));
    QStringList scans;
    for (const QString &folder : inRoot(named.expectScanned))
        scans.append(QStringLiteral("scan ") + folder);
    EXPECT_EQ(journal_.matching(QStringLiteral("scan ")), scans);
    // Selecting a folder that is listed already changes nothing worth storing, so a save is
    // expected when at least one folder was new.
    EXPECT_EQ(defaults_.writes.value(QStringLiteral("watchers")), saves + (scans.isEmpty() ? 0 : 1));
}

// "b" and "a" are selected as a, b. In the last case "c" and "c/" are one folder: it is added and
// scanned once, and a newly added folder is not selected.
INSTANTIATE_TEST_SUITE_P(
    CommandLine, NamedFolderTest,
    ::testing::Values(NamedCase{"Listed", {"b"}, {"a", "b"}, {"b"}, {}},
                      NamedCase{"ListedWithATrailingSlash", {"a/"}, {"a", "b"}, {"a"}, {}},
                      NamedCase{"EveryListedOne", {"b", "a"}, {"a", "b"}, {"a", "b"}, {}},
                      NamedCase{"ListedAndNew", {"b", "c"}, {"a", "b", "c"}, {"b"}, {"c"}},
                      NamedCase{"NewNamedTwice", {"c", "c/"}, {"a", "b", "c"}, {}, {"c"}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(ControllerTest, DragWithoutFileNamesIsRefused)
{
    launch();
    QMimeData text;
    // The text is the path of an existing folder, and still no drop: what counts is a list of file
    // addresses.
    text.setText(root_.path());
    EXPECT_EQ(controller_->validateDrop(nullptr, &text, 0, DropOperation::Above), Qt::IgnoreAction);
    EXPECT_FALSE(controller_->acceptDrop(nullptr, &text, 0, DropOperation::Above));
    QMimeData remote;
    // It ends like a folder but is not on this machine, so it cannot be watched.
    remote.setUrls({QUrl(QStringLiteral("https://example.org/folder/"))});
    EXPECT_EQ(controller_->validateDrop(nullptr, &remote, 0, DropOperation::Above), Qt::IgnoreAction);
    EXPECT_FALSE(defaults_.values.contains(QStringLiteral("watchers")));
}

TEST_F(ControllerTest, EditOpensEverySelectedFolderInDisplayedOrder)
{
    const QString a = makeFolder(QStringLiteral("a"));
    const QString b = makeFolder(QStringLiteral("b"));
    const QString c = makeFolder(QStringLiteral("c"));
    launch();
    addByDrop({a, b, c});

    select({});
    controller_->doubleClicked(nullptr);
    EXPECT_TRUE(workspace_.opened.isEmpty());

    // Selected from the bottom up, opened from the top down: a comes before c although c was
    // selected first.
    select({2, 0});
    controller_->editFolder(nullptr);
    ASSERT_EQ(workspace_.opened.size(), 2);
    EXPECT_EQ(workspace_.opened[0].first, a);
    EXPECT_EQ(workspace_.opened[1].first, c);
    // With no editor stored, the workspace is given none and has to choose for itself.
    EXPECT_FALSE(workspace_.opened[0].second.has_value());

    // Changed while the controller runs: the editor is read at each opening, so no new launch() is
    // needed.
    defaults_.setString(QStringLiteral("editor"), QStringLiteral("/opt/editor/bin/edit"));
    workspace_.opened.clear();
    controller_->doubleClicked(nullptr);
    ASSERT_EQ(workspace_.opened.size(), 2);
    EXPECT_EQ(workspace_.opened[0].second, QStringLiteral("/opt/editor/bin/edit"));
}

struct FilterCase {
    const char *url;
    bool enabledForNode;
    bool enabledForCoffee;
};

TEST_F(ControllerTest, ChooserFilterExpectsTheToolOfTheLastChooser)
{
    launch();
    // Addresses that end in a slash are folders and stay enabled in both choosers, or the user
    // could not walk into them; this holds even for a folder called node. File names are compared
    // whole and with their case.
    const FilterCase cases[] = {
        {"file:///usr/bin/node", true, false},    {"file:///usr/bin/Node", false, false},
        {"file:///usr/bin/nodejs", false, false}, {"file:///c/node.exe", false, false},
        {"file:///usr/bin/coffee", false, true},  {"file:///usr/bin/coffee.js", false, false},
        {"file:///usr/bin/COFFEE", false, false}, {"file:///usr/lib/", true, true},
        {"file:///usr/lib/node/", true, true},    {"file:///opt/coffee/", true, true},
    };
    // The filter knows which tool to expect from the chooser started last,
    // cancelled or not.
    for (const bool node : {true, false, true}) {
        whenFileDialogOpens([](QFileDialog *dialog) { dialog->reject(); });
        if (node)
            controller_->browseNode(nullptr);
        else
            controller_->browseCoffee(nullptr);
        for (const FilterCase &filter : cases) {
            EXPECT_EQ(controller_->shouldEnableURL(nullptr, QUrl(QString::fromLatin1(filter.url))),
                      node ? filter.enabledForNode : filter.enabledForCoffee)
                << filter.url << (node ? " in the Node chooser" : " in the compiler chooser");
        }
    }
}

// What the log window is handed, line by line.
class RecordingSink : public LogSink {
public:
    // Attaches itself for as long as it lives. The fan-out belongs to the fixture and outlives a
    // sink made in a test, so the destructor has to detach it again.
    explicit RecordingSink(ReportFanOut &reports) : reports_(reports) { reports_.setLog(this); }
    ~RecordingSink() override { reports_.setLog(nullptr); }
    void writeText(const QString &text, LogKind, const std::optional<SourceLocation> &) override
    {
        lines.append(text);
    }
    QStringList lines;

private:
    ReportFanOut &reports_;
};

// The tests below point PATH at a folder of their own; this puts it back.
struct PathKept {
    PathKept() = default;
    PathKept(const PathKept &) = delete;
    PathKept &operator=(const PathKept &) = delete;
    // Runs on a failed assertion as well, so one test's PATH does not reach the next. Copying is
    // ruled out above because a copy would put the old value back too early.
    ~PathKept() { qputenv("PATH", saved); }
    // Read when the object is made, which therefore has to happen before PATH is changed.
    const QByteArray saved = qgetenv("PATH");
};

// A start with a tool that has no value, as every first start has.
struct PathLookupCase {
    const char *name;
    // Stored values: nullptr for none, "" for an emptied field, else a path
    // below the test's folder.
    const char *node;
    // SetUp stores both tools for every test, so nullptr has to take a value away and not just
    // leave it alone.
    const char *coffee;
    // The programs in the folder PATH names, separated by blanks.
    const char *onPath;
    // The values afterwards, below the test's folder; nullptr for none.
    const char *nodeAfter;
    const char *coffeeAfter;
    // The log's one line about it, with %1 for the test's folder; empty: none.
    const char *said;
};

class PathLookupTest : public ControllerTest, public ::testing::WithParamInterface<PathLookupCase> {
protected:
    PathKept path_;
};

TEST_P(PathLookupTest, ToolsWithoutAValueAreTakenFromPathAndTheLogSaysSo)
{
    const PathLookupCase &lookup = GetParam();
    // Debian's coffee is a link into the package; the link is what is kept.
    makeFolder(QStringLiteral("share/coffeescript/bin"), {QStringLiteral("coffee")});
    makeFolder(QStringLiteral("bin"));
    makeFolder(QStringLiteral("set"), {QStringLiteral("node"), QStringLiteral("coffee")});
    // Blanks at the ends and an empty list give no entries because empty parts are skipped; the
    // case with nothing on PATH leaves the bin folder empty.
    for (const QString &program :
         QString::fromLatin1(lookup.onPath).split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        const QString onPath = root_.filePath(QStringLiteral("bin/") + program);
        if (program == QLatin1String("coffee")) {
            ASSERT_TRUE(QFile::link(root_.filePath(QStringLiteral("share/coffeescript/bin/coffee")), onPath));
        } else {
            makeFolder(QStringLiteral("bin"), {program});
        }
    }
    // The search passes over files that may not be executed, and makeFolder writes plain ones.
    // Where a case has no bin/node the call fails without effect.
    for (const QString &file : {QStringLiteral("bin/node"), QStringLiteral("share/coffeescript/bin/coffee")})
        QFile::setPermissions(root_.filePath(file), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // PATH holds this one folder, so tools installed on the machine running the test cannot be
    // found.
    qputenv("PATH", QFile::encodeName(root_.filePath(QStringLiteral("bin"))));
    // Three different states: nullptr removes the key, "" stores an empty text, and other values
    // store a path below the test's folder.
    const auto store = [&](const QString &key, const char *value) {
        if (!value)
            defaults_.removeObjectForKey(key);
        else
            defaults_.setString(key, *value ? root_.filePath(QString::fromLatin1(value)) : QString());
    };
    store(QStringLiteral("node"), lookup.node);
    store(QStringLiteral("coffee"), lookup.coffee);
    const auto expected = [&](const char *value) {
        return value ? std::optional<QString>(root_.filePath(QString::fromLatin1(value))) : std::nullopt;
    };

    // Attached before the start, because the line about PATH is written during it.
    RecordingSink log(reports_);
    launch();
    EXPECT_EQ(defaults_.stringForKey(QStringLiteral("node")), expected(lookup.nodeAfter));
    EXPECT_EQ(defaults_.stringForKey(QStringLiteral("coffee")), expected(lookup.coffeeAfter));
    // The folder replaces %1 wherever it occurs, which is twice when both tools were found. The
    // sink gets the line with its line end.
    const QStringList said =
        *lookup.said ? QStringList{QString::fromUtf8(lookup.said).arg(root_.path()) + QLatin1Char('\n')}
                     : QStringList{};
    EXPECT_EQ(log.lines, said);

    // What was found compiles the first folder added; a tool still missing is
    // reported by the compile.
    addByDrop({makeFolder(QStringLiteral("project"), {QStringLiteral("app.coffee")})});
    // The compile needs both tools. With one or both missing nothing is compiled, and one
    // notification says so, not one for each tool.
    const bool bothSet = lookup.nodeAfter && lookup.coffeeAfter;
    EXPECT_EQ(journal_.matching(QStringLiteral("compile ")).size(), bothSet ? 1 : 0);
    EXPECT_EQ(journal_.matching(QStringLiteral("notify ")).filter(QStringLiteral("not found")).size(),
              bothSet ? 0 : 1);
}

// An emptied field is treated like a missing value and filled. A stored path is left alone even
// though PATH offers the same program elsewhere, and if nothing was looked up the log stays
// silent.
INSTANTIATE_TEST_SUITE_P(
    Starts, PathLookupTest,
    ::testing::Values(
        PathLookupCase{"first_start_both_on_path", nullptr, nullptr, "node coffee", "bin/node", "bin/coffee",
                       "Found on PATH: the Node executable %1/bin/node, the CoffeeScript compiler "
                       "%1/bin/coffee. Preferences can change them."},
        PathLookupCase{"first_start_only_node_on_path", nullptr, nullptr, "node", "bin/node", nullptr,
                       "Found on PATH: the Node executable %1/bin/node. Not on PATH: the CoffeeScript "
                       "compiler (a program named coffee). Preferences can change them."},
        PathLookupCase{"first_start_nothing_on_path", nullptr, nullptr, "", nullptr, nullptr,
                       "Not on PATH: the Node executable (a program named node), the CoffeeScript compiler "
                       "(a program named coffee). Preferences can change them."},
        PathLookupCase{"emptied_field_is_filled", "", "set/coffee", "node coffee", "bin/node", "set/coffee",
                       "Found on PATH: the Node executable %1/bin/node. Preferences can change it."},
        PathLookupCase{"stored_values_are_kept", "set/node", "set/coffee", "node coffee", "set/node",
                       "set/coffee", ""}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace

namespace {

class ChooserTest : public ControllerTest {};

TEST_F(ChooserTest, NodeChooserEnablesOnlyNodeAndStoresTheChoice)
{
    launch();
    const QString bin = makeFolder(
        QStringLiteral("bin"), {QStringLiteral("node"), QStringLiteral("nodejs"), QStringLiteral("coffee")});
    QMap<QString, bool> enabled;
    // The callback runs while browseNode() waits in the dialog. It has to close the dialog itself,
    // or that call would not return.
    whenFileDialogOpens([&](QFileDialog *dialog) {
        dialog->setDirectory(bin);
        for (const QString &name :
             {QStringLiteral("node"), QStringLiteral("nodejs"), QStringLiteral("coffee")})
            enabled[name] = fileDialogEntryEnabled(dialog, name);
        typeIntoFileDialog(dialog, bin + QStringLiteral("/node"));
        // QFileDialog narrows accept() to protected, but it is a public virtual function in
        // QDialog; through the cast the dialog's own version still runs.
        static_cast<QDialog *>(dialog)->accept();
    });
    controller_->browseNode(nullptr);
    EXPECT_TRUE(enabled.value(QStringLiteral("node")));
    EXPECT_FALSE(enabled.value(QStringLiteral("nodejs")));
    EXPECT_FALSE(enabled.value(QStringLiteral("coffee")));
    EXPECT_EQ(defaults_.stringForKey(QStringLiteral("node")), bin + QStringLiteral("/node"));
}

struct RefusedNameCase {
    const char *tool;
    const char *typed;
    const char *reasonNames;
};

class RefusedNameTest : public ChooserTest, public ::testing::WithParamInterface<RefusedNameCase> {};

TEST_P(RefusedNameTest, EnterOnATypedNameTheFilterGreysOutKeepsTheDialogAndSaysWhy)
{
    const RefusedNameCase &refused = GetParam();
    launch();
    const QString tool = QString::fromLatin1(refused.tool);
    const QString bin = makeFolder(QStringLiteral("bin"), {QString::fromLatin1(refused.typed)});
    const std::optional<QString> before = defaults_.stringForKey(tool);
    QString noteAtOpening, noteAfterEnter;
    // The two starting values differ on purpose: if the dialog had no note, -1 and -2 would not
    // compare equal.
    int noteHeightAtOpening = -1, noteHeightAfterEnter = -2;
    bool stayedOpen = false;
    whenFileDialogOpens([&](QFileDialog *dialog) {
        dialog->setDirectory(bin);
        fileDialogEntryEnabled(dialog, QString::fromLatin1(refused.typed));
        auto *note = dialog->findChild<QWidget *>(QStringLiteral("refusalNote"));
        QLineEdit *name = fileDialogNameField(dialog);
        // The chooser may open with a name filled in, and the typed keys would be added to it.
        name->clear();
        noteAtOpening = fileDialogNote(dialog);
        noteHeightAtOpening = note ? note->height() : -1;
        QTest::keyClicks(name, QString::fromLatin1(refused.typed));
        QTest::keyClick(name, Qt::Key_Return);
        // Lets the layout settle before the height is read; a note that grew would otherwise be
        // measured at its old height.
        QApplication::processEvents();
        stayedOpen = dialog->isVisible();
        noteAfterEnter = fileDialogNote(dialog);
        noteHeightAfterEnter = note ? note->height() : -2;
        // The refusal keeps the dialog open, so it has to be closed here for the browse call to
        // return. Cancelling also shows that the refused name was not stored.
        dialog->reject();
    });
    if (tool == QLatin1String("node"))
        controller_->browseNode(nullptr);
    else
        controller_->browseCoffee(nullptr);
    EXPECT_TRUE(stayedOpen);
    EXPECT_EQ(noteAtOpening, QString());
    EXPECT_TRUE(
        noteAfterEnter.contains(QStringLiteral("named \"%1\"").arg(QString::fromLatin1(refused.reasonNames))))
        << noteAfterEnter.toStdString();
    // The note's line was kept from the start: nothing in the dialog moves.
    EXPECT_EQ(noteHeightAfterEnter, noteHeightAtOpening);
    EXPECT_EQ(defaults_.stringForKey(tool), before);
}

INSTANTIATE_TEST_SUITE_P(Tools, RefusedNameTest,
                         ::testing::Values(RefusedNameCase{"node", "nodejs", "node"},
                                           RefusedNameCase{"coffee", "coffee.js", "coffee"}),
                         [](const auto &info) { return std::string(info.param.tool); });

// Where each tool chooser opens, and that Enter then keeps what it shows.
struct StartCase {
    const char *name;
    // The stored value, below the test's folder; empty: none stored.
    const char *value;
    // What is on PATH, below the test's folder.
    const char *onPath;
    // Folder listed first and the name chosen in it, below the test's folder.
    const char *folder;
    // Empty when no name is to be filled in. The test then leaves out Enter and cancels.
    const char *chosen;
};

class ToolChooserStartTest : public ChooserTest, public ::testing::WithParamInterface<StartCase> {
protected:
    PathKept path_;
};

TEST_P(ToolChooserStartTest, OpensWhereTheValuePointsAndEnterKeepsIt)
{
    const StartCase &start = GetParam();
    makeFolder(QStringLiteral("set"), {QStringLiteral("node"), QStringLiteral("nodejs")});
    makeFolder(QStringLiteral("found"), {QStringLiteral("node")});
    makeFolder(QStringLiteral("lib/coffeescript/bin"), {QStringLiteral("coffee")});
    QDir(root_.path()).mkpath(QStringLiteral("usr/bin"));
    ASSERT_TRUE(QFile::link(root_.filePath(QStringLiteral("lib/coffeescript/bin/coffee")),
                            root_.filePath(QStringLiteral("usr/bin/coffee"))));
    for (const QString &name : {QStringLiteral("found/node"), QStringLiteral("lib/coffeescript/bin/coffee")})
        QFile::setPermissions(root_.filePath(name), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    qputenv("PATH", QFile::encodeName(root_.filePath(QString::fromLatin1(start.onPath))));
    // The case name carries the tool: "node-stored" gives "node". A new case has to begin with the
    // tool's name and a dash.
    const QString tool = QString::fromLatin1(start.name).section(QLatin1Char('-'), 0, 0);
    // The fixture has stored a path for both tools already, so a case without a value must remove
    // it.
    if (*start.value)
        defaults_.setString(tool, root_.filePath(QString::fromLatin1(start.value)));
    else
        defaults_.removeObjectForKey(tool);
    launch();

    QString listed;
    QString typed;
    whenFileDialogOpens([&](QFileDialog *dialog) {
        // Folder and name are read before any key is pressed, as they are what the chooser set by
        // itself.
        listed = dialog->directory().absolutePath();
        QLineEdit *name = fileDialogNameField(dialog);
        typed = name->text();
        if (*start.chosen) {
            fileDialogEntryEnabled(dialog, QString::fromLatin1(start.chosen));
            QTest::keyClick(name, Qt::Key_Return);
        }
        // After a successful Enter the dialog is closed; this is for the case without a name and
        // for an Enter that was refused.
        if (dialog->isVisible())
            dialog->reject();
    });
    if (tool == QLatin1String("node"))
        controller_->browseNode(nullptr);
    else
        controller_->browseCoffee(nullptr);
    EXPECT_EQ(listed, root_.filePath(QString::fromLatin1(start.folder)));
    EXPECT_EQ(typed, QString::fromLatin1(start.chosen));
    if (*start.chosen) {
        EXPECT_EQ(defaults_.stringForKey(tool),
                  root_.filePath(QString::fromLatin1(start.folder)) + QLatin1Char('/') + start.chosen);
    }
}

// A stored value goes before PATH: in the first and third case PATH has a node in "found", which
// is not shown. With set/gone/deeper/node missing, the chooser goes up to the nearest folder that
// exists, set, and fills in no name.
INSTANTIATE_TEST_SUITE_P(
    Values, ToolChooserStartTest,
    ::testing::Values(StartCase{"node-stored", "set/node", "found", "set", "node"},
                      StartCase{"node-none-stored-found-on-path", "", "found", "found", "node"},
                      StartCase{"node-stored-but-gone", "set/gone/deeper/node", "found", "set", ""},
                      // The link's own folder, not the one its target is in.
                      StartCase{"coffee-none-stored-a-link-on-path", "", "usr/bin", "usr/bin", "coffee"}),
    [](const auto &info) {
        std::string name = info.param.name;
        // Test names may not contain a dash, which the case names need for telling the tool.
        std::replace(name.begin(), name.end(), '-', '_');
        return name;
    });

TEST_F(ChooserTest, CancellingStoresNothing)
{
    launch();
    // The fixture's SetUp wrote this key already, so the count is compared with its earlier value
    // and not with zero.
    const int writes = defaults_.writes.value(QStringLiteral("coffee"));
    whenFileDialogOpens([](QFileDialog *dialog) { dialog->reject(); });
    controller_->browseCoffee(nullptr);
    EXPECT_EQ(defaults_.writes.value(QStringLiteral("coffee")), writes);
}

TEST_F(ChooserTest, EditorChooserTakesOnlyApplications)
{
    launch();
    const QString apps =
        makeFolder(QStringLiteral("apps"), {QStringLiteral("edit.desktop"), QStringLiteral("notes.txt")});
    QFile tool(apps + QStringLiteral("/tool"));
    ASSERT_TRUE(tool.open(QIODevice::WriteOnly));
    // The execute permission is what makes this file an application; notes.txt lacks it and has no
    // .desktop ending.
    tool.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    tool.close();
    QMap<QString, bool> enabled;
    QString refusal;
    whenFileDialogOpens([&](QFileDialog *dialog) {
        dialog->setDirectory(apps);
        for (const QString &name :
             {QStringLiteral("edit.desktop"), QStringLiteral("notes.txt"), QStringLiteral("tool")})
            enabled[name] = fileDialogEntryEnabled(dialog, name);
        QLineEdit *name = fileDialogNameField(dialog);
        name->clear();
        QTest::keyClicks(name, QStringLiteral("notes.txt"));
        QTest::keyClick(name, Qt::Key_Return);
        // Read before the next name is typed, while the note still concerns notes.txt. The same
        // dialog then takes a valid choice, so a refusal does not block it.
        refusal = fileDialogNote(dialog);
        typeIntoFileDialog(dialog, apps + QStringLiteral("/edit.desktop"));
        static_cast<QDialog *>(dialog)->accept();
    });
    controller_->browseEditor(nullptr);
    EXPECT_TRUE(refusal.startsWith(QStringLiteral("Only an application"))) << refusal.toStdString();
    EXPECT_TRUE(enabled.value(QStringLiteral("edit.desktop")));
    EXPECT_TRUE(enabled.value(QStringLiteral("tool")));
    EXPECT_FALSE(enabled.value(QStringLiteral("notes.txt")));
    EXPECT_EQ(defaults_.stringForKey(QStringLiteral("editor")), apps + QStringLiteral("/edit.desktop"));
}

TEST_F(ChooserTest, FolderChooserAppendsInItsOrderWithOneSaveAndOneWatch)
{
    launch();
    const QString a = makeFolder(QStringLiteral("a"));
    const QString b = makeFolder(QStringLiteral("b"));
    whenFileDialogOpens([&](QFileDialog *dialog) {
        dialog->setDirectory(root_.path());
        // Several names are given in quotes, as QFileDialog expects them. b stands first, and the
        // list must keep that order and not sort it.
        typeIntoFileDialog(dialog, QStringLiteral("\"b\" \"a\""));
        static_cast<QDialog *>(dialog)->accept();
    });
    addFolder();
    EXPECT_EQ(contentPaths(), (QStringList{b, a}));
    // Two folders were chosen, yet the list is saved and handed to the source once.
    EXPECT_EQ(defaults_.writes.value(QStringLiteral("watchers")), 1);
    EXPECT_EQ(watchCalls(), 1);

    whenFileDialogOpens([](QFileDialog *dialog) { dialog->reject(); });
    addFolder();
    EXPECT_EQ(defaults_.writes.value(QStringLiteral("watchers")), 1);
    EXPECT_EQ(watchCalls(), 1);
}

// Where the folder chooser opens, with home in the test's folder.
struct FolderStartCase {
    const char *name;
    // Folders made below home.
    std::vector<const char *> folders;
    // The stored folder added last, below home; empty: none.
    const char *lastAdded;
    // Expected folder listed first, below home ("" is home itself).
    const char *listed;
};

class HomeInTestFolder : public ChooserTest {
protected:
    void SetUp() override
    {
        ChooserTest::SetUp();
        home_ = qgetenv("HOME");
        // The home folder is looked up through HOME, so the places offered depend on what the test
        // creates and not on the account running it. The base SetUp has checked the temporary
        // folder by then.
        qputenv("HOME", QFile::encodeName(makeFolder(QStringLiteral("home"))));
    }
    void TearDown() override { qputenv("HOME", home_); }

    QString inHome(const char *name) const
    {
        const QString home = root_.filePath(QStringLiteral("home"));
        return *name ? home + QLatin1Char('/') + QLatin1String(name) : home;
    }

    QByteArray home_;
};

class FolderChooserStartTest : public HomeInTestFolder,
                               public ::testing::WithParamInterface<FolderStartCase> {};

TEST_P(FolderChooserStartTest, OpensBesideTheLastFolderAddedOrInTheProjectsFolder)
{
    const FolderStartCase &start = GetParam();
    for (const char *folder : start.folders)
        ASSERT_TRUE(QDir().mkpath(inHome(folder)));
    // Left unset otherwise, which is the state before any folder has been added.
    if (*start.lastAdded)
        defaults_.setString(QStringLiteral("lastAddedFolder"), inHome(start.lastAdded));
    launch();
    QString listed;
    whenFileDialogOpens([&](QFileDialog *dialog) {
        listed = dialog->directory().absolutePath();
        dialog->reject();
    });
    addFolder();
    EXPECT_EQ(listed, inHome(start.listed));
}

// The last folder's parent goes before the usual ones: "projects" exists in the first two cases
// and is not chosen. For old/gone/site the parent is missing too, so the search goes on up to old.
// Of src and code, both present, src is taken.
INSTANTIATE_TEST_SUITE_P(
    Values, FolderChooserStartTest,
    ::testing::Values(FolderStartCase{"BesideTheLastOne", {"work/site", "projects"}, "work/site", "work"},
                      FolderStartCase{"NearestParentStillThere", {"old", "projects"}, "old/gone/site", "old"},
                      FolderStartCase{"ProjectsFolderWhenNoneWasAdded", {"projects", "src"}, "", "projects"},
                      FolderStartCase{"SourceFolderWhenThereIsNoProjectsFolder", {"src", "code"}, "", "src"},
                      FolderStartCase{"HomeWhenThereIsNoUsualFolder", {"Music"}, "", ""}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(HomeInTestFolder, TheFolderAddedIsRememberedForTheNextChooser)
{
    const QString site = inHome("clients/site");
    ASSERT_TRUE(QDir().mkpath(site));
    launch();
    whenFileDialogOpens([&](QFileDialog *dialog) {
        typeIntoFileDialog(dialog, site);
        static_cast<QDialog *>(dialog)->accept();
    });
    addFolder();
    EXPECT_EQ(contentPaths(), QStringList{site});
    // The folder itself is stored, not its parent; the chooser works out the parent when it opens.
    EXPECT_EQ(defaults_.stringForKey(QStringLiteral("lastAddedFolder")), site);

    // A later start of the controller reads it from the settings.
    launch();
    QString listed;
    whenFileDialogOpens([&](QFileDialog *dialog) {
        listed = dialog->directory().absolutePath();
        dialog->reject();
    });
    addFolder();
    EXPECT_EQ(listed, inHome("clients"));
}

TEST_F(HomeInTestFolder, ToolChooserSidebarHoldsTheDesktopsPlacesThatAreThere)
{
    ASSERT_TRUE(QDir().mkpath(inHome("Documents")));
    ASSERT_TRUE(QDir().mkpath(inHome("clients/site")));
    // The configuration folder below the test's home, wherever test mode puts it.
    const QString gtk =
        QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QStringLiteral("/gtk-3.0");
    // Guards the write that follows: if the location were outside the test's home, the bookmarks
    // of the account running the test would be overwritten.
    ASSERT_TRUE(gtk.startsWith(inHome(""))) << gtk.toStdString();
    ASSERT_TRUE(QDir().mkpath(gtk));
    {
        QFile bookmarks(gtk + QStringLiteral("/bookmarks"));
        ASSERT_TRUE(bookmarks.open(QIODevice::WriteOnly));
        // A line holds an address and, after a blank, an optional label. The second one names a
        // folder that does not exist and the third one is remote, so just the first may appear in
        // the sidebar.
        bookmarks.write(QUrl::fromLocalFile(inHome("clients/site")).toEncoded() + " The site\n" +
                        QUrl::fromLocalFile(inHome("gone")).toEncoded() + "\n" + "sftp://host/srv/www\n");
    }
    launch();
    QList<QUrl> sidebar;
    whenFileDialogOpens([&](QFileDialog *dialog) {
        sidebar = dialog->sidebarUrls();
        dialog->reject();
    });
    controller_->browseNode(nullptr);

    QStringList shown;
    for (const QUrl &url : sidebar)
        shown.append(url.toString());
    const QStringList expected{QUrl::fromLocalFile(inHome("")).toString(),
                               QUrl::fromLocalFile(inHome("Documents")).toString(),
                               QUrl::fromLocalFile(inHome("clients/site")).toString()};
    // One more than the expected places, for the root. Checking the size first keeps the
    // comparisons below meaningful.
    ASSERT_GE(shown.size(), expected.size() + 1) << shown.join(QLatin1Char(' ')).toStdString();
    EXPECT_EQ(shown.mid(0, expected.size()), expected);
    // Mounted volumes may come between; the root closes the list.
    EXPECT_EQ(shown.last(), QStringLiteral("file:///"));
    EXPECT_FALSE(shown.contains(QUrl::fromLocalFile(inHome("gone")).toString()));
    EXPECT_FALSE(shown.contains(QStringLiteral("sftp://host/srv/www")));
    EXPECT_EQ(sidebar, OpenPanel::desktopPlaces()) << "the panel's own list, as the dialog was given it";
}

struct LargeFolderCase {
    const char *name;
    int sources;
    // The key pressed in the question, or none when no question is expected.
    std::optional<Qt::Key> answer;
    // Also decides the counts: a folder that was not added must have caused no save and no
    // compile.
    bool added;
};

class LargeFolderTest : public HomeInTestFolder, public ::testing::WithParamInterface<LargeFolderCase> {};

TEST_P(LargeFolderTest, AsksBeforeWatchingAFolderWithMoreSourcesThanTheLimit)
{
    const LargeFolderCase &large = GetParam();
    // Half the sources one level down: the count goes through the whole tree.
    QStringList files;
    // Even numbers go to the folder itself and odd ones to lib: of 2001 sources, 1001 and 1000.
    // Neither part is above the limit, so a count that stayed in the top folder would not ask.
    for (int i = 0; i < large.sources; ++i)
        files.append(
            QStringLiteral("%1/s%2.coffee").arg(i % 2 ? QStringLiteral("lib") : QStringLiteral(".")).arg(i));
    files.append(QStringLiteral("readme.md"));
    // Placed below the test's home, which is why the question can shorten the path to ~/big.
    const QString big = makeFolder(QStringLiteral("home/big"), files);
    launch();

    whenFileDialogOpens([&](QFileDialog *dialog) {
        typeIntoFileDialog(dialog, big);
        static_cast<QDialog *>(dialog)->accept();
    });
    QString asked;
    // The callback stays armed when no question comes. The QPointer turns null if the object has
    // gone by itself, so the delete further down is right in both cases.
    const QPointer<QObject> question = whenMessageBoxOpens([&](QMessageBox *box) {
        asked = box->text();
        if (*large.answer != Qt::Key_W) {
            QTest::keyClick(box, *large.answer);
            return;
        }
        // The W key is not pressed: in this table it stands for a click on the button labelled
        // exactly "Watch".
        for (QPushButton *button : box->findChildren<QPushButton *>()) {
            if (button->text() == QLatin1String("Watch"))
                QTest::mouseClick(button, Qt::LeftButton);
        }
    });
    addFolder();
    delete question.data();
    if (large.answer)
        EXPECT_EQ(asked, QStringLiteral("Watch ~/big with 2,001 CoffeeScript files?"));
    else
        EXPECT_EQ(asked, QString());
    EXPECT_EQ(contentPaths(), large.added ? QStringList{big} : QStringList{});
    EXPECT_EQ(defaults_.writes.value(QStringLiteral("watchers")), large.added ? 1 : 0);
    EXPECT_EQ(journal_.matching(QStringLiteral("compile ")).size(), large.added ? large.sources : 0);
}

// 2000 and 2001 are the two sides of the limit: 2000 sources are still taken without a question.
// Cancelling and the default answer both leave the list empty and the settings unwritten.
INSTANTIATE_TEST_SUITE_P(
    Values, LargeFolderTest,
    ::testing::Values(LargeFolderCase{"AtTheLimitIsAddedWithoutAQuestion", 2000, std::nullopt, true},
                      // Enter keeps the default, and the default does not watch.
                      LargeFolderCase{"EnterAboveTheLimitAddsNothing", 2001, Qt::Key_Return, false},
                      LargeFolderCase{"EscapeAboveTheLimitAddsNothing", 2001, Qt::Key_Escape, false},
                      LargeFolderCase{"WatchAboveTheLimitAddsIt", 2001, Qt::Key_W, true}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace

// ---- the real settings file under a running controller ---------------------------

namespace {

using realapp::RealApp;
using realapp::runInMainLoop;

const QString succeeded = QStringLiteral("Compile Succeeded: ");

// Works on a settings file in a folder of its own, so that the folder's permissions can be changed
// as well. The members are public because the functions in SettingsChange call them from outside
// the class.
class RealSettingsTest : public ::testing::Test {
public:
    void SetUp() override
    {
        TORVANE_REQUIRE_REAL_COMPILER(compiler_);
        node_ = compiler_.node();
        coffee_ = compiler_.coffee();
        root_ = compiler_.folder();
        ASSERT_TRUE(QDir().mkpath(configFolder()));
    }

    void TearDown() override
    {
        // A test may end while the folder is read-only, and then its files could not be removed.
        // For the other tests the two calls change nothing.
        QFile::setPermissions(configFolder(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QFile::setPermissions(settingsFile(), QFile::ReadOwner | QFile::WriteOwner);
    }

    QString configFolder() const { return root_ + QStringLiteral("/config"); }
    QString settingsFile() const { return configFolder() + QStringLiteral("/Torvane.conf"); }

    // A folder holding one source, name.coffee.
    QString project(const QString &name)
    {
        const QString folder = root_ + QLatin1Char('/') + name;
        EXPECT_TRUE(QDir().mkpath(folder));
        EXPECT_TRUE(
            realapp::writeFile(folder + QLatin1Char('/') + name + QStringLiteral(".coffee"), "x = 1\n"));
        return folder;
    }

    // The settings file as it is on disk, read by a QSettings of its own.
    std::unique_ptr<QSettings> onDisk()
    {
        // QSettings objects for one file share their state within a process, so opening the
        // original could show values that were not written yet. A numbered copy is a new file to
        // QSettings, and QFile::copy does not overwrite an existing one.
        const QString copy = root_ + QStringLiteral("/copy-%1.conf").arg(copies_++);
        EXPECT_TRUE(QFile::copy(settingsFile(), copy));
        return std::make_unique<QSettings>(copy, QSettings::NativeFormat);
    }

    // The folders of the list stored in the file.
    QStringList storedFolders()
    {
        const QByteArray stored = onDisk()->value(QStringLiteral("watchers")).toByteArray();
        std::optional<KeyedUnarchiver> coder = KeyedUnarchiver::fromData(stored);
        // Gives a text that equals no folder, so a comparison fails and shows why.
        if (!coder)
            return {QStringLiteral("(unreadable)")};
        QStringList folders;
        for (int i = 0; i < coder->recordCount(); ++i) {
            // The scope has to live while the record's keys are read, since it marks which record
            // the coder is in.
            const KeyedUnarchiver::RecordScope scope = coder->beginRecord(i);
            // The stored address ends in a slash; cleanPath takes it off, so the result compares
            // with the plain folder paths of the tests.
            folders.append(QDir::cleanPath(
                coder->decodeURLForKey(QStringLiteral("url")).value_or(QUrl()).toLocalFile()));
        }
        return folders;
    }

    QString node_;
    QString coffee_;
    QString root_;

private:
    realapp::RealCompiler compiler_;
    int copies_ = 0;
};

struct SettingsChange {
    const char *name;
    // Done to the settings file while the app runs; false skips, with why.
    std::function<bool(RealSettingsTest &, QString *why)> change;
    // Undoes what keeps the file from being written; nothing for a change
    // that does not.
    std::function<void(RealSettingsTest &)> repair;
    // A key the changed file brings, with its value, that the next save keeps.
    QString broughtKey;
    // Empty, like the key, for changes that bring nothing; the test then skips this comparison.
    QString broughtValue;
};

void PrintTo(const SettingsChange &change, std::ostream *out)
{
    *out << change.name;
}

class SettingsFileChangeTest : public RealSettingsTest,
                               public ::testing::WithParamInterface<SettingsChange> {};

// The user's tools and folders outlive whatever happens to the settings file
// while Torvane runs: the next compile still finds Node, and the next save
// that can reach the disk writes every key again.
TEST_P(SettingsFileChangeTest, ToolsAndFoldersOutliveTheChange)
{
    const SettingsChange &c = GetParam();
    const QString first = project(QStringLiteral("first"));
    const QString second = project(QStringLiteral("second"));
    LogWindow log;
    RealApp app(settingsFile());
    app.useCompiler(node_, coffee_);
    runInMainLoop([&] {
        // The first compile has to be over before the file is touched: it shows that the tools
        // work, and the save with the first folder is then the state that gets changed.
        ASSERT_TRUE(app.addFolder(first));
        ASSERT_TRUE(app.reported(succeeded + first + QStringLiteral("/first.coffee")));

        QString why;
        std::optional<WithoutCapabilities> asAnyUser;
        // A process with this capability, as root has, writes despite the permission bits, and the
        // save would succeed. It is given up just where the change relies on those bits.
        if (c.repair)
            asAnyUser.emplace(std::initializer_list<int>{CAP_DAC_OVERRIDE});
        // The skip returns from this lambda and so ends the steps. The optional gives the
        // capability back as it goes out of scope.
        if (!c.change(*this, &why))
            GTEST_SKIP() << why.toStdString();

        ASSERT_TRUE(app.addFolder(second));
        // The compile is expected even where the save failed: the tools come from what the
        // application holds in memory.
        EXPECT_TRUE(app.reported(succeeded + second + QStringLiteral("/second.coffee")))
            << app.reports().join('\n').toStdString();
        const QStringList notSaved =
            app.console.records.filter(QStringLiteral("Could not save the folder list"));
        // A repair is present exactly when the file cannot be written, so it also tells whether
        // one failed save is expected or none.
        EXPECT_EQ(notSaved.size(), c.repair ? 1 : 0) << app.console.records.join('\n').toStdString();

        if (c.repair) {
            asAnyUser.reset();
            c.repair(*this);
            // Removing the first folder makes the application save again. The file then has to
            // hold the second one, which the failed save could not store.
            app.paths.selectionModel()->select(app.paths.selectionModel()->model()->index(0, 0),
                                               QItemSelectionModel::Select | QItemSelectionModel::Rows);
            app.controller.deleteFolder(nullptr);
            EXPECT_EQ(storedFolders(), QStringList{second});
        } else {
            EXPECT_EQ(storedFolders(), (QStringList{first, second}));
        }
        const std::unique_ptr<QSettings> disk = onDisk();
        // Checked in the file and not in the application: the tools were set before the change, so
        // a save that wrote the list alone would have lost them.
        EXPECT_EQ(disk->value(QStringLiteral("node")).toString(), node_);
        EXPECT_EQ(disk->value(QStringLiteral("coffee")).toString(), coffee_);
        if (!c.broughtKey.isEmpty()) {
            EXPECT_EQ(disk->value(c.broughtKey).toString(), c.broughtValue);
        }
    });
}

INSTANTIATE_TEST_SUITE_P(
    Changes, SettingsFileChangeTest,
    ::testing::Values(
        SettingsChange{"Removed",
                       [](RealSettingsTest &t, QString *) { return QFile::remove(t.settingsFile()); }},
        // By a file that lacks the tools: what it brings is kept, and what it
        // lacks is written back.
        SettingsChange{"Replaced",
                       [](RealSettingsTest &t, QString *) {
                           // QSaveFile writes a new file and renames it over the old one, so the
                           // path leads to another file afterwards, as after a save in many
                           // editors.
                           QSaveFile file(t.settingsFile());
                           return file.open(QIODevice::WriteOnly) &&
                                  file.write("[General]\neditor=/opt/editor/bin/edit\n") > 0 && file.commit();
                       },
                       {},
                       QStringLiteral("editor"),
                       QStringLiteral("/opt/editor/bin/edit")},
        SettingsChange{"MadeReadOnly",
                       [](RealSettingsTest &t, QString *why) {
                           // Both are needed: a file is replaced by renaming another over it, and
                           // that asks for write permission on the folder, not on the file.
                           if (!QFile::setPermissions(t.settingsFile(), QFile::ReadOwner) ||
                               !QFile::setPermissions(t.configFolder(), QFile::ReadOwner | QFile::ExeOwner))
                               return false;
                           // Tests that the bits take effect for this process. If it can still
                           // write, the failing save could not be brought about, and the case is
                           // skipped with the reason.
                           QFile probe(t.settingsFile());
                           if (probe.open(QIODevice::ReadWrite)) {
                               *why = QStringLiteral("this process writes where the mode bits say no");
                               return false;
                           }
                           return true;
                       },
                       [](RealSettingsTest &t) {
                           QFile::setPermissions(t.configFolder(),
                                                 QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
                           QFile::setPermissions(t.settingsFile(), QFile::ReadOwner | QFile::WriteOwner);
                       }}),
    [](const auto &info) { return std::string(info.param.name); });

struct WrongType {
    const char *name;
    // The line a hand edit or another tool left in the file.
    const char *line;
    // What QSettings makes of the line. The comparison uses the whole value, so its type has to
    // survive being moved as well.
    QVariant value;
    const char *reason;
};

void PrintTo(const WrongType &wrong, std::ostream *out)
{
    *out << wrong.name;
}

class WrongTypedListTest : public RealSettingsTest, public ::testing::WithParamInterface<WrongType> {};

TEST_P(WrongTypedListTest, IsKeptAsideAsItWasAndReported)
{
    // Written as text and before the application starts, because a save through QSettings could
    // not leave such a line in place of an archive.
    ASSERT_TRUE(realapp::writeFile(settingsFile(), QByteArray("[General]\nwatchers=") + GetParam().line +
                                                       "\nnode=" + QFile::encodeName(node_) +
                                                       "\ncoffee=" + QFile::encodeName(coffee_) + "\n"));
    const QString folder = project(QStringLiteral("site"));
    RealApp app(settingsFile());
    runInMainLoop([&] {
        EXPECT_TRUE(app.paths.content().isEmpty());
        // Asserted to be a single line, as the checks that follow look into the first entry.
        const QStringList said = app.console.records.filter(QStringLiteral("could not be read"));
        ASSERT_EQ(said.size(), 1) << app.console.records.join('\n').toStdString();
        EXPECT_TRUE(said[0].contains(QLatin1String(GetParam().reason))) << said[0].toStdString();
        EXPECT_TRUE(said[0].contains(QStringLiteral("\"watchers.unreadable\" in ") + settingsFile()))
            << said[0].toStdString();
        // Read from disk before any folder is added, so moving the value must have been written by
        // the start itself.
        EXPECT_EQ(onDisk()->value(QStringLiteral("watchers.unreadable")), GetParam().value);

        // The next save stores the list; the value kept aside stays as it was.
        ASSERT_TRUE(app.addFolder(folder));
        EXPECT_EQ(storedFolders(), QStringList{folder});
        const std::unique_ptr<QSettings> disk = onDisk();
        EXPECT_EQ(disk->value(QStringLiteral("watchers.unreadable")), GetParam().value);
        EXPECT_EQ(disk->value(QStringLiteral("node")).toString(), node_);
    });
}

// QSettings splits a line at its commas into a list of texts and reads "@Rect(1 2 3 4)" back as a
// QRect. So the three lines reach the application as three different types, and the reason has to
// name the right one.
INSTANTIATE_TEST_SUITE_P(Values, WrongTypedListTest,
                         ::testing::Values(WrongType{"Text", "file:///home/me/project/",
                                                     QStringLiteral("file:///home/me/project/"),
                                                     "the stored value is text, not a folder list"},
                                           WrongType{
                                               "ListOfTexts", "file:///home/me/a/, file:///home/me/b/",
                                               QStringList{"file:///home/me/a/", "file:///home/me/b/"},
                                               "the stored value is a list of texts, not a folder list"},
                                           WrongType{"Rectangle", "@Rect(1 2 3 4)", QRect(1, 2, 3, 4),
                                                     "the stored value is a QRect, not a folder list"}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
