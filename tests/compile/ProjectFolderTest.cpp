// A listed folder as a project keeps it: its own sources, literate ones among
// them, and the packages npm installed, which are the packages' and not the
// user's. The real compiler, the real walk and real inotify throughout; the
// packages come from the registry at pinned versions, never from the
// repository.

#include "compile/SourceName.h"
#include "compile/Watcher.h"
#include "platform/watch/InotifyFolderEventSource.h"
#include "report/LogSink.h"
#include "report/ReportFanOut.h"

#include "support/CompileWait.h"
#include "support/MissingTool.h"
#include "support/RecordingFolderEventHandler.h"
#include "support/TestServices.h"
#include "support/WithoutCapabilities.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUrl>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <map>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Returns a bool so that the caller can ASSERT on it. A write that stores fewer bytes than it was
// given counts as a failure.
bool writeFile(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(content) == content.size();
}

// A missing file reads as empty. The tests compare with content known not to be empty, so a
// missing output cannot pass for a match.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Every entry below folder with its size and modification time to the
// nanosecond, links not followed: what a compile must leave as it found it.
std::map<QString, QString> listing(const QString &folder)
{
    std::map<QString, QString> entries;
    // Hidden and System are needed for dot files and for links that lead nowhere. Folders are
    // listed as well, so a file that was created and deleted again still shows in the time of its
    // folder.
    QDirIterator walk(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                      QDirIterator::Subdirectories);
    while (walk.hasNext()) {
        const QString path = walk.next();
        struct stat info {};
        // An entry that is gone by the time it is looked at is left out. lstat describes the link
        // itself and not its target.
        if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
            continue;
        // The key is relative: for "/t/p" the cut is at 5, and "/t/p/a/b" becomes "a/b". The value
        // reads like "12 1000.5": size, seconds, nanoseconds. The nanoseconds are not padded,
        // which is enough for a text that is only compared for equality.
        entries[path.mid(folder.size() + 1)] =
            QStringLiteral("%1 %2.%3").arg(info.st_size).arg(info.st_mtim.tv_sec).arg(info.st_mtim.tv_nsec);
    }
    return entries;
}

// What "node coffee -c NAME" writes for a copy of source, in a folder of its
// own holding nothing else (the compiler would prefer a copy of itself found
// under its working folder).
QByteArray compiledByHand(const QString &source, QString *why)
{
    QTemporaryDir alone;
    // The copy keeps its name, because the compiler decides from the ending whether the source is
    // literate and what the output is called.
    const QString name = QFileInfo(source).fileName();
    if (!alone.isValid() || !QFile::copy(source, alone.filePath(name))) {
        *why = QStringLiteral("no folder to compile by hand in");
        return {};
    }
    QProcess coffee;
    coffee.setWorkingDirectory(alone.path());
    // Node is given the script as its argument, so the script's own first line plays no part in
    // which node runs.
    coffee.start(TestServices::nodePath(), {TestServices::coffeePath(), QStringLiteral("-c"), name});
    if (!coffee.waitForFinished(120000) || coffee.exitCode() != 0) {
        *why = QString::fromUtf8(coffee.readAllStandardError());
        return {};
    }
    // The name comes from SourceName. If the compiler wrote under another name, the read gives
    // nothing and the caller's check for an empty result fails.
    const QString output = QFile::decodeName(SourceName::outputName(QFile::encodeName(alone.filePath(name))));
    return readFile(output);
}

// Log lines as the window would get them.
class RecordingLog : public LogSink {
public:
    // Only the text is kept, since the tests look for wording and count lines.
    void writeText(const QString &text, LogKind, const std::optional<SourceLocation> &) override
    {
        lines.append(text);
    }
    QStringList lines;
};

// Gives each test an empty project folder, the real compiler and a log to read. log_ is declared
// after tools_ and destroyed before it, so TearDown has to take it out of the reports first.
class ProjectFolderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(base_.isValid());
        // A folder inside the temporary one, which leaves room for siblings outside the project.
        // The path is resolved so that it equals the paths that log lines and events carry.
        project_ = QFileInfo(base_.path()).canonicalFilePath() + QStringLiteral("/project");
        ASSERT_TRUE(QDir().mkpath(project_));
        if (!tools_.useRealCompiler())
            TORVANE_MISSING_TOOL() << "node and coffee must be installed on PATH";
        tools_.reports().setLog(&log_);
    }
    void TearDown() override { tools_.reports().setLog(nullptr); }

    QString at(const QString &relative) const { return project_ + QLatin1Char('/') + relative; }
    QUrl url() const { return QUrl::fromLocalFile(project_); }
    // Matches the text anywhere in a line, not just at its beginning.
    QStringList logged(const QString &start) const { return log_.lines.filter(start); }

    TestServices tools_;
    QTemporaryDir base_;
    QString project_;
    RecordingLog log_;
};

// In a literate source the indented block is the code and the rest is prose. Compiled as plain
// CoffeeScript, the sentences would be taken for code, so the result shows which way a file was
// read.
const QByteArray literate = "# Squares\n\nA word on squares first.\n\n    square = (x) -> x * x\n"
                            "    console.log square 3\n\nAnd a list:\n\n* one\n* two\n";

struct NameCase {
    const char *name;
    const char *file;
    // The output the compiler names; null for a name that is not a source.
    const char *output;
};

void PrintTo(const NameCase &c, std::ostream *out)
{
    *out << c.name;
}

class SourceNameTest : public ProjectFolderTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(SourceNameTest, ALiterateSourceIsCompiledAsTheCompilerDoesAndOtherNamesAreLeftAlone)
{
    const NameCase &c = GetParam();
    // Case matters here too: "A.COFFEE" and "a.coffee~" get the literate text. They must not be
    // compiled, so their content makes no difference.
    const bool code = QByteArray(c.file).endsWith(".coffee");
    ASSERT_TRUE(writeFile(at(QString::fromUtf8(c.file)), code ? "square = (x) -> x * x\n" : literate));
    const auto watcher = compiledRecord(url(), tools_.services());
    // Hidden is needed for the output of ".coffee.md", which is named ".js".
    const QStringList outputs =
        QDir(project_).entryList({QStringLiteral("*.js")}, QDir::Files | QDir::Hidden);
    // A name that is no source leaves no trace: it is not counted, nothing is written and no
    // notification is sent.
    if (!c.output) {
        EXPECT_EQ(watcher->sourceCount(), 0);
        EXPECT_TRUE(outputs.isEmpty()) << outputs.join(' ').toStdString();
        EXPECT_TRUE(tools_.notifier.notifications.isEmpty());
        return;
    }
    EXPECT_EQ(watcher->sourceCount(), 1);
    // The whole list is compared, so a second output under another name, such as
    // "squares.coffee.js", would fail as well.
    ASSERT_EQ(outputs, QStringList{QString::fromUtf8(c.output)});
    // outputName is given a full path and must keep the folder, changing only the file's name.
    EXPECT_EQ(QFile::decodeName(SourceName::outputName(QFile::encodeName(at(QString::fromUtf8(c.file))))),
              at(QString::fromUtf8(c.output)));
    QString why;
    // Compared byte for byte with what the compiler writes on its own, so a wrong mode or an extra
    // option shows up in the result.
    const QByteArray expected = compiledByHand(at(QString::fromUtf8(c.file)), &why);
    ASSERT_FALSE(expected.isEmpty()) << why.toStdString();
    EXPECT_EQ(readFile(at(QString::fromUtf8(c.output))), expected);
    // One compile gives one notification. Checking the size first keeps the index below in range.
    ASSERT_EQ(tools_.notifier.notifications.size(), 1);
    EXPECT_EQ(tools_.notifier.notifications[0].title, QStringLiteral("Compile Succeeded"));
}

// Only the known ending is replaced: "v1.2.squares.litcoffee" keeps its other dots. ".coffee.md"
// is nothing but ending, which leaves ".js". Upper case endings, a trailing tilde and
// "xcoffee.md", which lacks the dot before coffee, are not sources.
INSTANTIATE_TEST_SUITE_P(
    Names, SourceNameTest,
    ::testing::Values(
        NameCase{"Litcoffee", "squares.litcoffee", "squares.js"},
        NameCase{"CoffeeMd", "squares.coffee.md", "squares.js"},
        NameCase{"DottedLitcoffee", "v1.2.squares.litcoffee", "v1.2.squares.js"},
        NameCase{"HiddenCoffeeMd", ".coffee.md", ".js"}, NameCase{"Plain", "squares.coffee", "squares.js"},
        NameCase{"UpperCaseLitcoffee", "A.LITCOFFEE", nullptr},
        NameCase{"UpperCaseCoffee", "A.COFFEE", nullptr}, NameCase{"LitcoffeeTilde", "a.litcoffee~", nullptr},
        NameCase{"CoffeeTilde", "a.coffee~", nullptr}, NameCase{"PlainMarkdown", "a.md", nullptr},
        NameCase{"CoffeeMarkdownLong", "x.coffee.markdown", nullptr},
        NameCase{"CoffeeMdUpperCase", "x.coffee.MD", nullptr},
        NameCase{"MdCoffeeMissingDot", "xcoffee.md", nullptr}),
    [](const ::testing::TestParamInfo<NameCase> &info) { return std::string(info.param.name); });

// A listed folder that is a dependency folder, or lies in one, is what the
// user chose: it is compiled whole but for the dependency folders below it.
struct ChosenCase {
    const char *name;
    // Relative to the project; "." lists the project itself.
    const char *listed;
    // Relative to the listed folder and in byte order, where upper case comes first:
    // "src/Node_Modules" before "src/node_modules_old".
    std::vector<std::string> compiled;
};

void PrintTo(const ChosenCase &c, std::ostream *out)
{
    *out << c.name;
}

class ChosenFolderTest : public ProjectFolderTest, public ::testing::WithParamInterface<ChosenCase> {};

TEST_P(ChosenFolderTest, OnlyTheDependencyFoldersBelowTheListedOneAreLeftAlone)
{
    const ChosenCase &c = GetParam();
    // The same tree for every case. Its last two folders only resemble a dependency folder: the
    // name has to match in full and in case, so they are compiled.
    for (const char *file : {"app.coffee", "node_modules/top.coffee", "node_modules/pkg/lib/a.coffee",
                             "node_modules/pkg/node_modules/dep/b.coffee", "src/node_modules/c.coffee",
                             "src/node_modules_old/d.coffee", "src/Node_Modules/e.coffee"})
        ASSERT_TRUE(writeFile(at(QString::fromUtf8(file)), "x = 1\n"));
    const QString listed = at(QString::fromUtf8(c.listed));
    const auto watcher = compiledRecord(QUrl::fromLocalFile(listed), tools_.services());
    std::vector<std::string> kept;
    // The key is a view, so it is copied into a string to keep it beyond the callback.
    watcher->fileStats().forEach([&](std::string_view key, const FileTime &) { kept.emplace_back(key); });
    // The order in which forEach visits the files is not relied on.
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, c.compiled);
    EXPECT_EQ(watcher->sourceCount(), int(c.compiled.size()));
}

// For "node_modules/pkg" only "lib/a.coffee" is left: the node_modules above the listed folder
// does not count, the one below it shuts out "dep/b.coffee".
INSTANTIATE_TEST_SUITE_P(
    Listed, ChosenFolderTest,
    ::testing::Values(
        ChosenCase{
            "TheProject", ".", {"app.coffee", "src/Node_Modules/e.coffee", "src/node_modules_old/d.coffee"}},
        ChosenCase{"ADependencyFolder", "node_modules", {"pkg/lib/a.coffee", "top.coffee"}},
        ChosenCase{"AFolderInsideOne", "node_modules/pkg", {"lib/a.coffee"}}),
    [](const ::testing::TestParamInfo<ChosenCase> &info) { return std::string(info.param.name); });

// A real project: sources of its own, packages that ship .coffee sources
// (some beside the .js they were built into) installed from the registry, one
// of them again in a dependency folder deeper down.
class NpmProjectTest : public ProjectFolderTest {
protected:
    void SetUp() override
    {
        ProjectFolderTest::SetUp();
        // A skip or a fatal failure in the base class only leaves the base's SetUp, so without
        // this check the packages would still be installed.
        if (IsSkipped() || HasFatalFailure())
            return;
        QString why;
        // teacup is unpacked twice but packed at most once, since the second call finds the
        // tarball in the cache.
        for (const auto &[package, into] : {std::pair{"coffeekup@0.3.1", "node_modules/coffeekup"},
                                            std::pair{"teacup@2.0.0", "node_modules/teacup"},
                                            std::pair{"teacup@2.0.0", "src/vendor/node_modules/teacup"}}) {
            if (!install(QString::fromUtf8(package), at(QString::fromUtf8(into)), &why))
                TORVANE_MISSING_TOOL() << "npm could not fetch " << package << ": " << why.toStdString();
        }
        ASSERT_TRUE(writeFile(at(QStringLiteral("src/app.coffee")), "square = (x) -> x * x\n"));
        ASSERT_TRUE(writeFile(at(QStringLiteral("src/lib/notes.litcoffee")), literate));
        ASSERT_TRUE(writeFile(at(QStringLiteral("test/app_test.coffee")), "assert = require 'assert'\n"));
    }

    // The project's own folders below it, the dependency folders left out.
    static constexpr int ownFolders = 4; // src, src/lib, src/vendor, test
    // src/app.coffee, src/lib/notes.litcoffee and test/app_test.coffee, as SetUp writes them. It
    // has to change along with them.
    static constexpr int ownSources = 3;

    // Packs package from the registry once into the build tree's cache, and
    // unpacks it into folder.
    static bool install(const QString &package, const QString &folder, QString *why)
    {
        const QString npm = QStandardPaths::findExecutable(QStringLiteral("npm"));
        if (npm.isEmpty()) {
            *why = QStringLiteral("npm is not installed");
            return false;
        }
        const QString cache = QStringLiteral(TORVANE_PACKAGE_CACHE);
        // The lock file below lies in this folder, so the folder must exist first.
        QDir().mkpath(cache);
        // Test processes run side by side: one packs, the others wait for it.
        const int lock = ::open(QFile::encodeName(cache + QStringLiteral("/.lock")).constData(),
                                O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        // Waits until the process that holds the lock closes its descriptor. O_CLOEXEC keeps npm
        // from inheriting this one, which would hold the lock for as long as a child of npm lived.
        if (lock < 0 || ::flock(lock, LOCK_EX) != 0) {
            *why = QStringLiteral("the cache cannot be locked");
            return false;
        }
        const QString tarball = cache + QLatin1Char('/') +
                                QString(package).replace(QLatin1Char('@'), QLatin1Char('-')) +
                                QStringLiteral(".tgz");
        // Looked up only once the lock is held, so a process that had to wait finds what the one
        // before it packed.
        bool ok = QFileInfo::exists(tarball);
        if (!ok) {
            QProcess pack;
            // npm pack writes the tarball into its working folder.
            pack.setWorkingDirectory(cache);
            QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
            // npm's own cache goes into the build tree too, which leaves the user's alone.
            environment.insert(QStringLiteral("npm_config_cache"), cache + QStringLiteral("/npm"));
            environment.insert(QStringLiteral("npm_config_update_notifier"), QStringLiteral("false"));
            pack.setProcessEnvironment(environment);
            pack.start(npm, {QStringLiteral("pack"), QStringLiteral("--silent"), package});
            // A good exit code alone is not enough: the file must also be there under the name
            // worked out above.
            ok = pack.waitForFinished(300000) && pack.exitCode() == 0 && QFileInfo::exists(tarball);
            if (!ok)
                *why = QString::fromUtf8(pack.readAllStandardError());
        }
        ::close(lock);
        // Closing the descriptor has released the lock. Unpacking needs none, because it only
        // reads the tarball and each test has a folder of its own.
        if (!ok)
            return false;
        QDir().mkpath(folder);
        QProcess tar;
        // Drops the tarball's top folder, so the package's files land directly in folder.
        tar.start(QStringLiteral("tar"), {QStringLiteral("-xzf"), tarball, QStringLiteral("-C"), folder,
                                          QStringLiteral("--strip-components=1")});
        if (!tar.waitForFinished(60000) || tar.exitCode() != 0) {
            *why = QString::fromUtf8(tar.readAllStandardError());
            return false;
        }
        return true;
    }

    // Both dependency folders in one map. teacup is in each of them under the same relative paths,
    // so the prefix "vendor/" keeps the second from overwriting the first.
    std::map<QString, QString> packages() const
    {
        std::map<QString, QString> all = listing(at(QStringLiteral("node_modules")));
        for (const auto &[path, state] : listing(at(QStringLiteral("src/vendor/node_modules"))))
            all[QStringLiteral("vendor/") + path] = state;
        return all;
    }
};

TEST_F(NpmProjectTest, NothingUnderTheDependencyFoldersIsCreatedOrChanged)
{
    const std::map<QString, QString> before = packages();
    // Guards the comparisons below: if nothing had been unpacked, two empty maps would be equal
    // and prove nothing.
    ASSERT_GT(before.size(), 50u);
    const auto watcher = compiledRecord(url(), tools_.services());
    EXPECT_EQ(watcher->sourceCount(), ownSources);
    EXPECT_TRUE(QFileInfo::exists(at(QStringLiteral("src/app.js"))));
    EXPECT_TRUE(QFileInfo::exists(at(QStringLiteral("src/lib/notes.js"))));
    EXPECT_TRUE(QFileInfo::exists(at(QStringLiteral("test/app_test.js"))));
    EXPECT_EQ(packages(), before) << "the first scan";

    ASSERT_TRUE(writeFile(at(QStringLiteral("src/app.coffee")), "cube = (x) -> x * x * x\n"));
    // The first entry is the access time, the second the modification time. Two writes in quick
    // succession can carry the same time, so the save gets one far in the future, which the scan
    // is sure to see as a change.
    const struct timespec later[2] = {{0, UTIME_NOW}, {2'000'000'000, 0}};
    ASSERT_EQ(
        ::utimensat(AT_FDCWD, QFile::encodeName(at(QStringLiteral("src/app.coffee"))).constData(), later, 0),
        0);
    // Scans again without compiling everything, so "cube" in the output shows that the save was
    // noticed.
    scanAndSettle(*watcher);
    EXPECT_TRUE(readFile(at(QStringLiteral("src/app.js"))).contains("cube"));
    EXPECT_EQ(packages(), before) << "after a save";
}

TEST_F(NpmProjectTest, NoWatchIsPlacedInTheDependencyFoldersNorLaterInOnesThatAppear)
{
    // A sibling of the project with no folders in it holds the root's watch
    // and the guards above it: what the project holds more is its folders.
    const QString empty = QFileInfo(base_.path()).canonicalFilePath() + QStringLiteral("/empty");
    ASSERT_TRUE(QDir().mkpath(empty));
    RecordingFolderEventHandler handler;
    // The baseline. Both folders lie in the same parent, so the watches on the root and above it
    // are equal in number and cancel out in the subtraction.
    const auto bare = InotifyFolderEventSource::create();
    bare->setHandler(&handler);
    ASSERT_TRUE(bare->start({empty}));
    const auto source = InotifyFolderEventSource::create();
    source->setHandler(&handler);
    // A short delay for gathering events, so that the waits below end soon.
    source->setLatency(0.1);
    ASSERT_TRUE(source->start({project_}));
    // Four more than the baseline: src, src/lib, src/vendor and test. One watch in any of the
    // installed packages would raise the number.
    EXPECT_EQ(source->watchCount() - bare->watchCount(), ownFolders);

    // A change in a package reaches nothing; one of the project's own does.
    ASSERT_TRUE(writeFile(at(QStringLiteral("node_modules/teacup/src/added.coffee")), "x = 1\n"));
    ASSERT_TRUE(writeFile(at(QStringLiteral("src/vendor/node_modules/teacup/lib/added.js")), "x = 1\n"));
    // Written last on purpose: once this change has arrived, events from the two files before it
    // would have been seen as well.
    ASSERT_TRUE(writeFile(at(QStringLiteral("src/saved.coffee")), "x = 1\n"));
    // An event carries the folder that changed and not the file, so the test waits for src.
    ASSERT_TRUE(handler.waitForPath(at(QStringLiteral("src"))));
    // Delivers what the delay still holds back, so the loop looks at every path reported so far.
    source->flushPending();
    for (const QString &path : handler.paths())
        EXPECT_FALSE(path.contains(QStringLiteral("node_modules"))) << path.toStdString();

    // An npm install in a folder of the project after the start.
    handler.clear();
    // Creates test/node_modules and the folders below it while the source is running. The new
    // entry changes test, which is reported, but the number of watches must stay the same.
    ASSERT_TRUE(writeFile(at(QStringLiteral("test/node_modules/pkg/lib/index.coffee")), "x = 1\n"));
    ASSERT_TRUE(handler.waitForPath(at(QStringLiteral("test"))));
    source->flushPending();
    EXPECT_EQ(source->watchCount() - bare->watchCount(), ownFolders);
    for (const QString &path : handler.paths())
        EXPECT_FALSE(path.contains(QStringLiteral("node_modules"))) << path.toStdString();
}

TEST_F(ProjectFolderTest, AnUnreadableFolderIsSaidOncePerScanThatFindsItAndGoesWhenReadable)
{
    ASSERT_TRUE(writeFile(at(QStringLiteral("src/a.coffee")), "x = 1\n"));
    ASSERT_TRUE(writeFile(at(QStringLiteral("locked/b.coffee")), "y = 2\n"));
    const QByteArray locked = QFile::encodeName(at(QStringLiteral("locked")));
    // Mode 0 closes the folder even to its owner, unless the process has a capability that
    // overrides file modes.
    ASSERT_EQ(::chmod(locked.constData(), 0), 0);
    std::optional<WithoutCapabilities> asAnyUser;
    // Root reads past the mode bits through these two capabilities, so they are given up until the
    // end of the test. The files above are written before that.
    asAnyUser.emplace(std::initializer_list<int>{CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH});
    // Tries whether the folder is really closed now. If it is not, the mode is put back so that
    // the folder can be cleaned up, and the test is skipped because it would have nothing to show.
    if (!WithoutCapabilities::closes(at(QStringLiteral("locked")))) {
        ::chmod(locked.constData(), 0755);
        GTEST_SKIP() << "a folder of mode 0 cannot be closed to this process";
    }
    const QString said =
        QStringLiteral("Could not read %1 (permission denied): its sources are not compiled. "
                       "Give Torvane read access to the folder.")
            .arg(at(QStringLiteral("locked")));

    const auto watcher = compiledRecord(url(), tools_.services());
    EXPECT_EQ(watcher->sourceCount(), 1);
    // Compared as a whole list, so a second line about the same folder would fail. The other
    // source is still compiled.
    EXPECT_EQ(logged(QStringLiteral("Could not read")), QStringList{said});
    EXPECT_EQ(watcher->outcome().unreadable(), QStringList{said});

    // A save elsewhere scans the folder again: the row still says it, the
    // log does not say it again.
    ASSERT_TRUE(writeFile(at(QStringLiteral("src/a.coffee")), "x = 3\n"));
    // A modification time far ahead, so that the scan takes the file as changed even when both
    // writes fall in the same moment.
    const struct timespec later[2] = {{0, UTIME_NOW}, {2'000'000'000, 0}};
    ASSERT_EQ(
        ::utimensat(AT_FDCWD, QFile::encodeName(at(QStringLiteral("src/a.coffee"))).constData(), later, 0),
        0);
    scanAndSettle(*watcher);
    // Still one line in the log after the second scan, while the outcome below goes on naming the
    // folder.
    EXPECT_EQ(logged(QStringLiteral("Could not read")), QStringList{said});
    EXPECT_EQ(watcher->outcome().unreadable(), QStringList{said});

    // Compiling everything again is a scan of its own that says it.
    compileAllAndSettle(*watcher);
    EXPECT_EQ(logged(QStringLiteral("Could not read")), (QStringList{said, said}));

    // Works without the capabilities given up above, because the process owns the folder.
    ASSERT_EQ(::chmod(locked.constData(), 0755), 0);
    scanAndSettle(*watcher);
    // Opening the folder is enough for the next scan to find locked/b.coffee: the message leaves
    // the outcome, and the log keeps its two lines without a third.
    EXPECT_EQ(watcher->sourceCount(), 2);
    EXPECT_TRUE(watcher->outcome().unreadable().isEmpty());
    EXPECT_EQ(logged(QStringLiteral("Could not read")).size(), 2);
    EXPECT_TRUE(QFileInfo::exists(at(QStringLiteral("locked/b.js"))));
}

} // namespace
