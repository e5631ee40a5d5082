#include "compile/Watcher.h"

#include "support/CompileWait.h"

#include "support/FakeFileSystem.h"
#include "support/MissingTool.h"
#include "support/QtPrinters.h"
#include "support/TestServices.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QUrl>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// The half second leaves room on both sides: one nanosecond more or less gives 500'000'001 or
// 499'999'999 within the same second, so a comparison of whole seconds would be caught out.
const FileTime baseDate{1'600'000'000, 500'000'000};
const QByteArray printArguments = TORVANE_BINARY_DIR "/tests/helpers/print-arguments";

// A real folder tree with the real tools; sources are created with a known
// date, and dates are moved with utimensat so later, equal and earlier are exact.
class WatcherTest : public ::testing::Test {
protected:
    // A fatal failure in SetUp makes GoogleTest skip the test's body, so no test runs on a tree
    // that could not be created.
    void SetUp() override
    {
        ASSERT_TRUE(tree_.isValid());
        if (!tools_.useRealCompiler())
            TORVANE_MISSING_TOOL() << "node and coffee must be installed on PATH";
    }

    // Paths are kept as the file system's own bytes, because the POSIX calls below take them in
    // that form.
    QByteArray root() const { return QFile::encodeName(tree_.path()); }
    QByteArray at(const QByteArray &relative) const { return root() + "/" + relative; }
    QUrl folderUrl() const { return QUrl::fromLocalFile(tree_.path()); }

    // Creates the file or replaces its whole content. The helpers that assert return void because
    // the ASSERT macros leave the function they stand in with a plain return; a failure here
    // therefore ends the helper, not the test that called it.
    void write(const QByteArray &relative, const QByteArray &content = "x = 1\n", FileTime date = baseDate)
    {
        const int fd = open(at(relative).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << relative.constData();
        ASSERT_EQ(::write(fd, content.constData(), std::size_t(content.size())), content.size());
        close(fd);
        // Comes after the last write, which would otherwise move the date to the present.
        setDate(relative, date);
    }
    void makeDirectory(const QByteArray &relative) { ASSERT_EQ(mkdir(at(relative).constData(), 0755), 0); }
    void setDate(const QByteArray &relative, FileTime date)
    {
        // The first entry is the access time, the second the modification time; both get the same
        // value.
        const timespec times[2] = {{date.seconds, date.nanoseconds}, {date.seconds, date.nanoseconds}};
        // With AT_SYMLINK_NOFOLLOW a link is dated itself and its target is left alone.
        ASSERT_EQ(utimensat(AT_FDCWD, at(relative).constData(), times, AT_SYMLINK_NOFOLLOW), 0);
    }
    bool exists(const QByteArray &relative) const { return access(at(relative).constData(), F_OK) == 0; }

    // The relative paths of the files compiled successfully since the last call.
    std::vector<std::string> takeCompiled()
    {
        std::vector<std::string> compiled;
        // The slash belongs to the prefix, so cutting it off "<tree>/lib/b.coffee" leaves
        // "lib/b.coffee", the same form as the snapshot's keys.
        const QString prefix = tree_.path() + QLatin1Char('/');
        for (const RecordingNotifier::Notification &n : tools_.notifier.notifications) {
            // Any other title fails the test, a failed compile as well as the summary a larger
            // scan adds. The tests that read through this helper have no more than three sources
            // compiled in one scan; those that expect failures read the notifications themselves.
            EXPECT_EQ(n.title, QStringLiteral("Compile Succeeded"))
                << n.description.value_or("(null)").toStdString();
            EXPECT_TRUE(n.description && n.description->startsWith(prefix));
            // A notification without a description gives an empty name here, so the test fails on
            // its comparison instead of reading an empty optional.
            compiled.push_back(n.description.value_or(QString()).mid(prefix.size()).toStdString());
        }
        // Without this the next call would report the earlier compiles again, and the checks that
        // a scan compiled nothing could not hold.
        tools_.notifier.notifications.clear();
        return compiled;
    }

    // Copies the stored dates into a sorted map that owns its keys, so comparisons depend neither
    // on the order forEach gives nor on how long its string views last.
    std::map<std::string, FileTime> snapshot(const Watcher &watcher) const
    {
        std::map<std::string, FileTime> entries;
        watcher.fileStats().forEach(
            [&](std::string_view key, const FileTime &date) { entries.emplace(std::string(key), date); });
        return entries;
    }

    TestServices tools_;
    // GoogleTest builds a new fixture for each test, so each one starts with an empty folder,
    // which is deleted with its content at the end.
    QTemporaryDir tree_;
};

TEST_F(WatcherTest, NewRecordCompilesEverySourceInWalkOrderAndSnapshotsOnlyTheSources)
{
    write("a.coffee");
    write("notes.txt", "not a source", {1'000, 1});
    makeDirectory("lib");
    write("lib/b.coffee");
    // Has to follow the write into lib, since creating an entry in a folder moves that folder's
    // date.
    setDate("lib", {2'000, 2});

    // The order the walk gives on this disk, whatever it is.
    std::vector<std::string> walkOrder;
    // Walked before the record exists: the compile adds a.js and lib/b.js to these folders, and
    // new entries can change the order in which a disk lists the old ones.
    tools_.files.enumerate(root(), "", SkippedFolders(), [&](std::string_view path, const FileTime &) {
        if (path.ends_with(".coffee"))
            walkOrder.emplace_back(path);
    });

    const auto watcher = compiledRecord(folderUrl(), tools_.services());

    EXPECT_THAT(takeCompiled(), ElementsAreArray(walkOrder));
    EXPECT_TRUE(exists("a.js"));
    EXPECT_TRUE(exists("lib/b.js"));
    EXPECT_FALSE(exists("notes.js"));
    EXPECT_EQ(tools_.beeper.beeps, 0);

    // Nothing else can ever be due, so nothing else is kept: not the folder,
    // the notes or the compiler's output.
    EXPECT_EQ(snapshot(*watcher),
              (std::map<std::string, FileTime>{{"a.coffee", baseDate}, {"lib/b.coffee", baseDate}}));
}

TEST_F(WatcherTest, ScanWithNothingChangedCompilesNothingNotEvenForTheCompilerOutput)
{
    write("a.coffee");
    const auto watcher = compiledRecord(folderUrl(), tools_.services());
    ASSERT_THAT(takeCompiled(), ElementsAre("a.coffee"));
    // This is the first scan to walk the folder with a.js in it. The second one would show it if
    // this one had stored something that makes a source due again.
    scanAndSettle(*watcher);
    scanAndSettle(*watcher);
    EXPECT_THAT(takeCompiled(), IsEmpty());
    EXPECT_FALSE(watcher->fileStats().contains("a.js")) << "output is never due, so never kept";
}

struct DateCase {
    // Becomes part of the test's name, so it has to be unique and made of letters and digits.
    const char *name;
    FileTime newDate;
    // Holds for the way back too: going from newDate to baseDate is a change exactly when going
    // from baseDate to newDate was one.
    bool compiled;
};

// Test names and failure messages show the case by its name.
void PrintTo(const DateCase &c, std::ostream *out)
{
    *out << c.name;
}

class WatcherDateTest : public WatcherTest, public ::testing::WithParamInterface<DateCase> {};

TEST_P(WatcherDateTest, AnyOtherDateIsDueAndTheDateReadIsStoredEitherWay)
{
    const DateCase &c = GetParam();
    write("a.coffee");
    // Never touched again, so it would show up in the lists below if a change to one source made
    // its neighbour due.
    write("b.coffee");
    const auto watcher = compiledRecord(folderUrl(), tools_.services());
    ASSERT_EQ(takeCompiled().size(), 2u);

    setDate("a.coffee", c.newDate);
    scanAndSettle(*watcher);
    EXPECT_EQ(takeCompiled(), c.compiled ? std::vector<std::string>{"a.coffee"} : std::vector<std::string>{});
    // Even an earlier date replaces the stored one. If the later date were kept, the source would
    // differ from it at every scan and be compiled each time.
    EXPECT_EQ(watcher->fileStats().find("a.coffee"), c.newDate);

    scanAndSettle(*watcher);
    EXPECT_THAT(takeCompiled(), IsEmpty()) << "compiled once per change";

    // Back to the date of the first scan: that is a change again.
    setDate("a.coffee", baseDate);
    scanAndSettle(*watcher);
    EXPECT_EQ(takeCompiled(), c.compiled ? std::vector<std::string>{"a.coffee"} : std::vector<std::string>{});
}

// The two cases one nanosecond away fail if dates are compared by whole seconds, and the earlier
// ones fail if only newer dates count. Before1970 is one hour before the epoch, a negative count
// of seconds. The temporary folder's file system must be able to store nanoseconds and negative
// dates, or the date read back is not the one set.
INSTANTIATE_TEST_SUITE_P(
    Dates, WatcherDateTest,
    ::testing::Values(DateCase{"LaterByOneNanosecond", {baseDate.seconds, baseDate.nanoseconds + 1}, true},
                      DateCase{"LaterByADay", {baseDate.seconds + 86'400, 0}, true},
                      DateCase{"Equal", baseDate, false},
                      DateCase{"EarlierByOneNanosecond", {baseDate.seconds, baseDate.nanoseconds - 1}, true},
                      DateCase{"Before1970", {-3'600, 0}, true}),
    [](const ::testing::TestParamInfo<DateCase> &info) { return std::string(info.param.name); });

TEST_F(WatcherTest, OlderContentRestoredWithItsDateIsCompiled)
{
    write("a.coffee", "x = 'old'\n", {baseDate.seconds - 86'400, 0});
    // The name ends in ".orig", so the saved copy can stay inside the watched folder without being
    // a source itself.
    const QByteArray saved = at("saved.coffee.orig");
    ASSERT_EQ(::rename(at("a.coffee").constData(), saved.constData()), 0);
    write("a.coffee", "x = 'new'\n");
    const auto watcher = compiledRecord(folderUrl(), tools_.services());
    ASSERT_THAT(takeCompiled(), ElementsAre("a.coffee"));

    // cp -p: the old content, with its old date, over the newer source.
    QFile::remove(QFile::decodeName(at("a.coffee")));
    // QFile::copy refuses to overwrite, which is why the newer source is removed first. The copy
    // is a new file with a date of its own, so the old date is put back by hand on the next line.
    ASSERT_TRUE(QFile::copy(QFile::decodeName(saved), QFile::decodeName(at("a.coffee"))));
    setDate("a.coffee", {baseDate.seconds - 86'400, 0});
    scanAndSettle(*watcher);
    EXPECT_THAT(takeCompiled(), ElementsAre("a.coffee"));
    QFile output(QFile::decodeName(at("a.js")));
    ASSERT_TRUE(output.open(QIODevice::ReadOnly));
    // The notification alone does not tell which content was compiled; an output left from the
    // first run would still hold 'new'.
    EXPECT_TRUE(output.readAll().contains("'old'"));
}

TEST_F(WatcherTest, SaveAfterADateInTheFutureIsCompiled)
{
    // The sum is 1'915'360'000 seconds, so the save below is dated 315'360'000 seconds before the
    // stored date. A rule that wanted a newer date would ignore every save until the clock had
    // caught up.
    write("a.coffee", "x = 1\n", {baseDate.seconds + 10 * 365 * 86'400, 0});
    const auto watcher = compiledRecord(folderUrl(), tools_.services());
    ASSERT_THAT(takeCompiled(), ElementsAre("a.coffee"));
    write("a.coffee", "x = 2\n", baseDate); // an ordinary save, dated now
    scanAndSettle(*watcher);
    EXPECT_THAT(takeCompiled(), ElementsAre("a.coffee"));
}

// What stands under the entry's name: the walk tells them apart by the
// directory's record, and only a folder is walked into.
enum class EntryKind { File, Folder, FolderHoldingASource, LinkToAFile, LinkToAFolder };

struct NameCase {
    const char *name;
    // Relative to the watched folder, like the keys of the snapshot.
    QByteArray entry;
    EntryKind kind;
    // The entries handed to the compile job, which are also all the snapshot holds.
    std::vector<std::string> handed;
};

// Test names and failure messages show the case by its name.
void PrintTo(const NameCase &c, std::ostream *out)
{
    *out << c.name;
}

class WatcherNameTest : public WatcherTest, public ::testing::WithParamInterface<NameCase> {
protected:
    // Link targets outside the watched folder, so that nothing is compiled
    // through them but what the link itself brings.
    QTemporaryDir elsewhere_;
};

TEST_P(WatcherNameTest, TheNameDecidesAndOnlyAFolderIsWalkedInto)
{
    const NameCase &c = GetParam();
    ASSERT_TRUE(elsewhere_.isValid());
    const QByteArray outside = QFile::encodeName(elsewhere_.path());
    switch (c.kind) {
    case EntryKind::File:
        write(c.entry);
        break;
    case EntryKind::FolderHoldingASource:
        makeDirectory(c.entry);
        // A name that appears in the snapshot only if the walk went into the folder.
        write(c.entry + "/inner.coffee");
        break;
    case EntryKind::Folder:
        makeDirectory(c.entry);
        break;
    case EntryKind::LinkToAFile:
        // Opening for writing is enough to create the empty target; the temporary QFile closes it
        // at the end of the statement.
        ASSERT_TRUE(QFile(QFile::decodeName(outside + "/target.coffee")).open(QIODevice::WriteOnly));
        ASSERT_EQ(::symlink((outside + "/target.coffee").constData(), at(c.entry).constData()), 0);
        break;
    case EntryKind::LinkToAFolder:
        ASSERT_TRUE(QFile(QFile::decodeName(outside + "/inside.coffee")).open(QIODevice::WriteOnly));
        // The target holds inside.coffee, so a walk that followed the link would add an entry such
        // as "x.coffee/inside.coffee" to the snapshot.
        ASSERT_EQ(::symlink(outside.constData(), at(c.entry).constData()), 0);
        break;
    }
    const auto watcher = compiledRecord(folderUrl(), tools_.services());
    // Counts one notification for each entry handed over, whatever its title, because a folder or
    // a link under a source's name need not compile the way a file does. That is also why
    // takeCompiled is not used here.
    EXPECT_EQ(tools_.notifier.notifications.size(), qsizetype(c.handed.size()))
        << "a folder is handed over like a file, its contents are not walked twice";
    std::vector<std::string> kept;
    for (const auto &[key, date] : snapshot(*watcher))
        kept.push_back(key);
    // The map gives its keys sorted, so a case with several entries must list them in that order:
    // "x.coffee" before "x.coffee/inner.coffee".
    EXPECT_EQ(kept, c.handed);
}

// The ending is matched with its case and at the very end of the name: "a.coffee.md" counts, while
// "a.md" and "a.coffee.bak" do not. A folder is skipped only for the whole name "node_modules", so
// "node_modules2" is walked. A folder or link with the ending is handed over by its name alone,
// and a link is never walked into.
INSTANTIATE_TEST_SUITE_P(
    Names, WatcherNameTest,
    ::testing::Values(
        NameCase{"Plain", "a.coffee", EntryKind::File, {"a.coffee"}},
        NameCase{"UpperCase", "A.COFFEE", EntryKind::File, {}},
        NameCase{"MixedCaseEnding", "a.Coffee", EntryKind::File, {}},
        NameCase{"Backup", "a.coffee.bak", EntryKind::File, {}},
        NameCase{"EditorTilde", "a.coffee~", EntryKind::File, {}},
        NameCase{"HiddenNamedJustTheEnding", ".coffee", EntryKind::File, {".coffee"}},
        NameCase{"NoDot", "acoffee", EntryKind::File, {}},
        NameCase{"LiterateSource", "a.litcoffee", EntryKind::File, {"a.litcoffee"}},
        NameCase{"LiterateMarkdownSource", "a.coffee.md", EntryKind::File, {"a.coffee.md"}},
        NameCase{"Markdown", "a.md", EntryKind::File, {}},
        NameCase{"DependencyFolderHoldingASource", "node_modules", EntryKind::FolderHoldingASource, {}},
        NameCase{"AlmostADependencyFolder",
                 "node_modules2",
                 EntryKind::FolderHoldingASource,
                 {"node_modules2/inner.coffee"}},
        NameCase{"FolderWithTheEnding", "x.coffee", EntryKind::Folder, {"x.coffee"}},
        NameCase{"FolderWithTheEndingHoldingASource",
                 "x.coffee",
                 EntryKind::FolderHoldingASource,
                 {"x.coffee", "x.coffee/inner.coffee"}},
        NameCase{"FolderHoldingASource", "lib", EntryKind::FolderHoldingASource, {"lib/inner.coffee"}},
        NameCase{"LinkToAFileWithTheEnding", "x.coffee", EntryKind::LinkToAFile, {"x.coffee"}},
        NameCase{"LinkToAFolderWithTheEnding", "x.coffee", EntryKind::LinkToAFolder, {"x.coffee"}},
        NameCase{"LinkToAFolder", "lib", EntryKind::LinkToAFolder, {}}),
    [](const ::testing::TestParamInfo<NameCase> &info) { return std::string(info.param.name); });

TEST_F(WatcherTest, SourceSavedAgainWhileItCompilesIsCompiledAgainByTheNextScan)
{
    ASSERT_TRUE(tools_.useStandIn(QStringLiteral("touches-source.js")));
    write("a.coffee");
    const auto watcher = compiledRecord(folderUrl(), tools_.services());
    // Storing the date found after the job would hide the save made during it, and the newer
    // content would never be compiled.
    EXPECT_EQ(watcher->fileStats().find("a.coffee"), baseDate) << "the date read before the job, not after";
    EXPECT_EQ(takeCompiled().size(), 1u);

    scanAndSettle(*watcher);
    EXPECT_THAT(takeCompiled(), ElementsAre("a.coffee"));
    scanAndSettle(*watcher);
    EXPECT_THAT(takeCompiled(), IsEmpty());
}

TEST_F(WatcherTest, MissingFolderGivesAQuietRecordThatCompilesWhatAppearsLater)
{
    // Only the path is made here; the folder itself is created further down, after two scans have
    // found nothing.
    const QString folder = tree_.filePath(QStringLiteral("later"));
    const auto watcher = compiledRecord(QUrl::fromLocalFile(folder), tools_.services());
    EXPECT_THAT(tools_.notifier.notifications, IsEmpty());
    EXPECT_EQ(tools_.beeper.beeps, 0);
    EXPECT_EQ(watcher->fileStats().size(), 0u);
    scanAndSettle(*watcher);
    EXPECT_THAT(tools_.notifier.notifications, IsEmpty());

    makeDirectory("later");
    write("later/old.coffee", "x = 1\n", {1'000'000'000, 0}); // never recorded, so due however old
    scanAndSettle(*watcher);
    ASSERT_EQ(tools_.notifier.notifications.size(), 1);
    EXPECT_EQ(tools_.notifier.notifications[0].description, folder + QStringLiteral("/old.coffee"));
}

TEST_F(WatcherTest, FolderThatComesBackCompilesOnlyNewAndChangedSources)
{
    makeDirectory("f");
    write("f/changed.coffee");
    write("f/same.coffee");
    write("f/gone.coffee");
    const QString folder = tree_.filePath(QStringLiteral("f"));
    const QString away = tree_.filePath(QStringLiteral("away"));
    const auto watcher = compiledRecord(QUrl::fromLocalFile(folder), tools_.services());
    ASSERT_EQ(takeCompiled().size(), 3u);
    // Three entries, one for each source.
    const std::size_t entriesBefore = watcher->fileStats().size();

    // The new name is still in the temporary tree but beside the watched folder, so the scan
    // cannot reach the sources through it.
    ASSERT_TRUE(QDir().rename(folder, away));
    scanAndSettle(*watcher);
    EXPECT_THAT(takeCompiled(), IsEmpty());
    // The kept entries are what lets same.coffee go uncompiled when the folder returns: its date
    // is compared with the one stored before the folder went away.
    EXPECT_EQ(watcher->fileStats().size(), entriesBefore) << "entries are never removed";

    ASSERT_TRUE(QDir().rename(away, folder));
    setDate("f/changed.coffee", {baseDate.seconds + 10, 0});
    // The file written next is a new one on disk under the old name. Only its path and date count,
    // and both match the stored entry.
    ASSERT_EQ(unlink(at("f/gone.coffee").constData()), 0);
    write("f/gone.coffee", "x = 2\n", baseDate); // back with the date recorded before: unchanged
    write("f/new.coffee", "x = 3\n", {1'000, 0});
    scanAndSettle(*watcher);
    std::vector<std::string> compiled = takeCompiled();
    // The disk decides the order of the walk, so the names are sorted before they are compared.
    std::sort(compiled.begin(), compiled.end());
    EXPECT_THAT(compiled, ElementsAre("f/changed.coffee", "f/new.coffee"));
}

TEST_F(WatcherTest, RenamedSubFolderMakesEverySourceInsideNew)
{
    makeDirectory("lib");
    write("lib/a.coffee");
    write("lib/b.coffee");
    const auto watcher = compiledRecord(folderUrl(), tools_.services());
    ASSERT_EQ(takeCompiled().size(), 2u);
    // Renaming the folder leaves the dates of the files inside as they were. What changes is the
    // key: "lib/a.coffee" has an entry, "src/a.coffee" has none, and a source without an entry is
    // due.
    ASSERT_EQ(rename(at("lib").constData(), at("src").constData()), 0);
    scanAndSettle(*watcher);
    std::vector<std::string> compiled = takeCompiled();
    std::sort(compiled.begin(), compiled.end());
    EXPECT_THAT(compiled, ElementsAre("src/a.coffee", "src/b.coffee"));
}

// A source no tool could compile keeps no date: the first scan once the tool
// is set compiles it unchanged. A compile that failed keeps its date, and is
// not run again until the source changes.
TEST_F(WatcherTest, SourcesLeftForWantOfAToolAreCompiledOnceItIsSetButFailuresWaitForAChange)
{
    // The open parenthesis is never closed, so this source fails with a working compiler while
    // good.coffee succeeds.
    write("bad.coffee", "x = (\n");
    write("good.coffee");
    tools_.defaults.removeObjectForKey(QStringLiteral("node"));
    const auto watcher = compiledRecord(folderUrl(), tools_.services());
    ASSERT_EQ(tools_.notifier.notifications.size(), 1) << "told once for the scan";
    EXPECT_EQ(tools_.notifier.notifications[0].title, QStringLiteral("Node executable not found"));
    EXPECT_EQ(tools_.beeper.beeps, 1);
    EXPECT_TRUE(watcher->awaitsTool());
    tools_.notifier.notifications.clear();

    ASSERT_TRUE(tools_.useRealCompiler());
    scanAndSettle(*watcher);
    EXPECT_FALSE(watcher->awaitsTool());
    // Read by hand, since takeCompiled accepts no title but a success.
    std::vector<QString> titles;
    for (const RecordingNotifier::Notification &n : tools_.notifier.notifications)
        titles.push_back(n.title);
    EXPECT_THAT(titles, ElementsAre(QStringLiteral("Compile Failed"), QStringLiteral("Compile Succeeded")));
    EXPECT_TRUE(exists("good.js"));
    tools_.notifier.notifications.clear();

    scanAndSettle(*watcher);
    EXPECT_THAT(tools_.notifier.notifications, IsEmpty()) << "a failed compile stores the date all the same";
    // One second is enough to make the failed source due again. good.coffee keeps its stored date,
    // so a single notification follows.
    setDate("bad.coffee", {baseDate.seconds + 1, 0});
    scanAndSettle(*watcher);
    ASSERT_EQ(tools_.notifier.notifications.size(), 1);
    EXPECT_EQ(tools_.notifier.notifications[0].title, QStringLiteral("Compile Failed"));
}

TEST_F(WatcherTest, SameFolderTwiceGivesTwoIndependentRecords)
{
    write("a.coffee");
    const auto first = compiledRecord(folderUrl(), tools_.services());
    const auto second = compiledRecord(folderUrl(), tools_.services());
    // Both records report to the same notifier, so the one path appears once for each first
    // compile.
    EXPECT_THAT(takeCompiled(), ElementsAre("a.coffee", "a.coffee"));
    setDate("a.coffee", {baseDate.seconds + 1, 0});
    scanAndSettle(*first);
    scanAndSettle(*second);
    // With dates shared between the records, the first scan would have stored the new date and the
    // second would have found nothing to do.
    EXPECT_THAT(takeCompiled(), ElementsAre("a.coffee", "a.coffee"));
}

// The order and the URLs handed to the compile job, for a walk whose order the
// disk would not give on demand.
class WatcherSeamTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Takes the usual test services and replaces only the file system, so the walk is faked
        // while the compile runs are real processes.
        services_ = tools_.services();
        services_.files = &files_;
        // A "node" that prints the arguments it was given, and a compiler that
        // only needs to exist for the walk's fake file system.
        files_.existing = {printArguments, "/compiler"};
        tools_.defaults.setString(QStringLiteral("node"), QString::fromUtf8(printArguments));
        tools_.defaults.setString(QStringLiteral("coffee"), QStringLiteral("/compiler"));
    }

    // The file argument of every compile run, in order, decoded from the
    // helper's hex lines.
    std::vector<QByteArray> compiledFiles() const
    {
        // Goes through the console records and keeps those whose first line is "arguments". The
        // last line is the run's last argument in hex, so "612e636f66666565" becomes "a.coffee". A
        // run given several files would show only its last one.
        std::vector<QByteArray> files;
        for (const QString &record : tools_.console.records) {
            // Dropping empty parts keeps a final line break from becoming an empty last line,
            // which would be decoded as an empty path.
            const QStringList lines = record.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
            if (lines.first() == QStringLiteral("arguments"))
                files.push_back(QByteArray::fromHex(lines.last().toLatin1()));
        }
        return files;
    }

    TestServices tools_;
    FakeFileSystem files_;
    // Holds a pointer to files_, so the fixture's members must outlive any record made from it; a
    // record local to the test's body is gone before they are.
    Services services_;
};

// A source whose own name is not UTF-8 is never handed to Node, which could
// only open some other file under it: it fails in its place in the walk,
// saying why, and is dated like any other.
TEST_F(WatcherSeamTest, CompilesInWalkOrderWithRawBytePathsBelowTheFolder)
{
    // Each name guards one thing. "z" before "a" shows that nothing is sorted, and "lib" that an
    // entry without the ending is not handed over. The spaces, quotes and "$(x)" would not survive
    // a shell, "%41" would turn into "A" if the path were decoded as a URL, and "\xff\xfe" is not
    // valid UTF-8.
    files_.entries = {{"z.coffee", {1, 0}},
                      {"lib", {1, 0}},
                      {"lib/\xc3\xa9 name $(x) \"q\".coffee", {1, 0}},
                      {"lib/\xff\xfe name.coffee", {1, 0}},
                      {"a.coffee", {1, 0}},
                      {"%41.coffee", {1, 0}}};
    const QUrl folder = QUrl::fromLocalFile(QStringLiteral("/src/my project"));
    const auto watcher = compiledRecord(folder, services_);
    EXPECT_THAT(files_.walkedRoots, ElementsAre(QByteArray("/src/my project")));
    // Four runs for five sources: the one whose name is not UTF-8 is missing, and the others keep
    // their places around it.
    EXPECT_THAT(compiledFiles(),
                ElementsAre(QByteArray("/src/my project/z.coffee"),
                            QByteArray("/src/my project/lib/\xc3\xa9 name $(x) \"q\".coffee"),
                            QByteArray("/src/my project/a.coffee"),
                            QByteArray("/src/my project/%41.coffee")));
    const auto &reports = tools_.notifier.notifications;
    // The five failures, each shown, then the scan's summary.
    ASSERT_EQ(reports.size(), 6);
    // The folder is named by its last component only. The source that was never run counts among
    // the five all the same.
    EXPECT_EQ(reports[5].title, QStringLiteral("Compiled 5 files in my project: 0 succeeded, 5 failed"));
    // Index 2 is the third source of the walk, after "z" and the one with the accent; "lib" is no
    // source and takes no place in the count.
    EXPECT_EQ(reports[2].title, QStringLiteral("Compile Failed"));
    // Each of the two bytes that cannot be decoded is shown as one replacement character.
    EXPECT_EQ(reports[2].description,
              QStringLiteral("/src/my project/lib/\ufffd\ufffd name.coffee cannot be compiled: Node cannot "
                             "open a file whose name is not UTF-8. Rename the file to compile it."));
    EXPECT_TRUE(reports[2].isSticky);
    EXPECT_EQ(tools_.beeper.beeps, 1) << "the printer fails every run it is given, and a scan beeps once";
    EXPECT_EQ(watcher->fileStats().size(), 5u) << "the five sources, not the folder";
}

TEST_F(WatcherSeamTest, FolderGivenWithTrailingSlashIsWalkedAndJoinedWithoutIt)
{
    files_.entries = {{"a.coffee", {1, 0}}};
    // Were the slash kept, the joined path would be "/src/app//a.coffee".
    const auto watcher = compiledRecord(QUrl(QStringLiteral("file:///src/app/")), services_);
    EXPECT_THAT(files_.walkedRoots, ElementsAre(QByteArray("/src/app")));
    EXPECT_THAT(compiledFiles(), ElementsAre(QByteArray("/src/app/a.coffee")));
}

struct PathCase {
    const char *name;
    // Percent-encoded, as a URL is written; the path below it is the decoded text.
    const char *url;
    const char *path;
};

// Test names and failure messages show the case by its name.
void PrintTo(const PathCase &c, std::ostream *out)
{
    *out << c.name;
}

class WatcherPathTest : public WatcherSeamTest, public ::testing::WithParamInterface<PathCase> {};

TEST_P(WatcherPathTest, PathIsThePosixPathWithoutTrailingSlash)
{
    // The fake file system has no entries here, so nothing is compiled and the folders need not
    // exist.
    const auto watcher = compiledRecord(QUrl(QString::fromUtf8(GetParam().url)), services_);
    EXPECT_EQ(watcher->path(), QString::fromUtf8(GetParam().path));
    EXPECT_EQ(watcher->description(), watcher->path());
}

// Root is the exception to the cut: its slash is the whole path, and removing it would leave
// nothing. In Escaped, "%20" becomes a space and the two bytes "%C3%A9" become the single letter
// "é", and the final slash goes.
INSTANTIATE_TEST_SUITE_P(
    Urls, WatcherPathTest,
    ::testing::Values(PathCase{"Plain", "file:///home/me/src", "/home/me/src"},
                      PathCase{"TrailingSlash", "file:///home/me/src/", "/home/me/src"},
                      PathCase{"Root", "file:///", "/"},
                      PathCase{"Escaped", "file:///home/me/my%20src%C3%A9/", "/home/me/my srcé"}),
    [](const ::testing::TestParamInfo<PathCase> &info) { return std::string(info.param.name); });

} // namespace
