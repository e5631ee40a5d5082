// File names with every byte a name can hold: every value but "/" and NUL, on
// its own and in front of ".coffee", names that are not UTF-8, and folders with
// such names, in a tree the real controller watches through inotify. Scans and
// compiles must take them in their stride, and the compiler must be handed
// each source so that it opens that very file: Node reads its arguments as
// UTF-8, so a source below a folder whose name is not is named through the
// folder its run is in, and one whose own name is not is not handed on at all.

#include "app/WatcherListModel.h"
#include "compile/ProjectCompiler.h"
#include "compile/Watcher.h"

#include "platform/files/NativePath.h"
#include "platform/store/KeyedArchiver.h"
#include "platform/store/SettingsUserDefaults.h"
#include "support/CompileWait.h"
#include "support/NullServices.h"
#include "support/QtPrinters.h"
#include "support/RealApp.h"
#include "support/Waiting.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <ftw.h>
#include <unistd.h>

namespace {

using realapp::RealApp;
using realapp::runInMainLoop;

bool writeBytes(const QByteArray &path, const QByteArray &content)
{
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    const bool ok = ::write(fd, content.constData(), size_t(content.size())) == content.size();
    return ::close(fd) == 0 && ok;
}

// Every line of the log, without its line end: a scan of many files shows on
// the desktop by its summary, the log keeps every file's report.
class LogLines : public LogSink {
public:
    void writeText(const QString &text, LogKind, const std::optional<SourceLocation> &) override
    {
        lines.append(text.endsWith(QLatin1Char('\n')) ? text.chopped(1) : text);
    }

    QStringList lines;
};

// Qt's own removal goes through text and cannot name what is not UTF-8.
void removeTree(const QByteArray &root)
{
    ::nftw(
        root.constData(),
        [](const char *path, const struct stat *, int, struct FTW *) {
            ::remove(path);
            return 0;
        },
        16, FTW_DEPTH | FTW_PHYS);
}

QByteArray readBytes(const QByteArray &path)
{
    QByteArray content;
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return content;
    char buffer[4096];
    for (ssize_t count; (count = ::read(fd, buffer, sizeof buffer)) > 0;)
        content.append(buffer, count);
    ::close(fd);
    return content;
}

bool exists(const QByteArray &path)
{
    return ::access(path.constData(), F_OK) == 0;
}

// Sequences no UTF-8 decoder accepts: a lone continuation byte, a cut-off
// sequence, an overlong "/", a surrogate, bytes that never occur, a code point
// beyond U+10FFFF.
const QList<QByteArray> invalidUtf8 = {"\x80",         "\xc3\x28", "\xe2\x82",         "\xc0\xaf",
                                       "\xed\xa0\x80", "\xfe\xff", "\xf4\x90\x80\x80", "caf\xe9"};

class FileNameBytesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        node_ = realapp::realNode();
        coffee_ = realapp::realCoffee();
        ASSERT_TRUE(dir_.isValid());
        previousDirectory_ = QDir::currentPath();
        // The compiler prefers a copy of itself below the working directory.
        QDir::setCurrent(dir_.path());
        // The watched folder's own name is odd too (but text, as a folder the
        // user picks always is).
        project_ =
            QFileInfo(dir_.path()).canonicalFilePath() + QStringLiteral("/pro ject\t'$(x)' \\ é \"日本\"");
        ASSERT_TRUE(QDir().mkpath(project_));
        projectBytes_ = QFile::encodeName(project_);
    }

    void TearDown() override
    {
        removeTree(projectBytes_);
        if (!previousDirectory_.isEmpty())
            QDir::setCurrent(previousDirectory_);
    }

    QByteArray inProject(const QByteArray &relative) const { return projectBytes_ + '/' + relative; }

    // Each run of the argument printer standing in for node, from the console
    // records: it fails, so the job logs its output, its working folder and
    // then one argument a line, in hex.
    struct PrintedRun {
        QByteArray folder;
        QByteArray source; // the last argument
    };
    static QList<PrintedRun> printedRuns(const RealApp &app)
    {
        QList<PrintedRun> runs;
        for (const QString &record : app.console.records) {
            const QStringList lines = record.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
            if (lines.size() >= 3 && lines.first() == QStringLiteral("arguments"))
                runs.append(
                    {QByteArray::fromHex(lines[1].toLatin1()), QByteArray::fromHex(lines.last().toLatin1())});
        }
        return runs;
    }

    // The file each compile was handed, its working folder's link resolved.
    static QList<QByteArray> compiledPaths(const RealApp &app)
    {
        QList<QByteArray> paths;
        for (const PrintedRun &run : printedRuns(app))
            paths.append(run.source.startsWith(folderLink)
                             ? run.folder + '/' + run.source.mid(folderLink.size())
                             : run.source);
        return paths;
    }

    static QString cannotBeNamed(const QByteArray &source)
    {
        return QStringLiteral("Compile Failed: ") + NativePath::readable(NativePath::toText(source)) +
               QStringLiteral(" cannot be compiled: Node cannot open a file whose name is not UTF-8. Rename "
                              "the file to compile it.");
    }

    static inline const QByteArray folderLink = "/proc/self/cwd/";

    QString settingsFile() const { return dir_.filePath(QStringLiteral("config/Torvane.conf")); }

    // The settings a user's last run left behind: the tools and a list holding
    // the one folder, stored the way the app stores it.
    void storeSettings(const QString &node, const QString &coffee, const QByteArray &folder)
    {
        nullparts::Set quiet;
        QUrl url;
        url.setScheme(QStringLiteral("file"));
        url.setPath(QString::fromLatin1(folder.toPercentEncoding("/")), QUrl::StrictMode);
        const std::unique_ptr<Watcher> record = compiledRecord(url, quiet.services());
        SettingsUserDefaults settings(settingsFile());
        settings.setString(DefaultsKey::node, node);
        settings.setString(DefaultsKey::coffee, coffee);
        settings.setData(DefaultsKey::watchers, KeyedArchiver::archivedDataWithRootObject({record.get()}));
        ASSERT_TRUE(settings.synchronize());
    }

    // What the folder table shows in its first row.
    static QString firstRow(const RealApp &app)
    {
        const WatcherListModel *table = app.paths.contentModel();
        return table->data(table->index(0, 0)).toString();
    }

    static QString startedLine(const RealApp &app)
    {
        const QStringList started = app.console.records.filter(QStringLiteral("started: "));
        return started.isEmpty() ? QString() : started.last();
    }

    QString node_;
    QString coffee_;
    QTemporaryDir dir_;
    QString previousDirectory_;
    QString project_;
    QByteArray projectBytes_;
};

TEST_F(FileNameBytesTest, EverySourceReachesTheCompilerByteForByte)
{
    const QString printer = QStringLiteral(TORVANE_BINARY_DIR "/tests/helpers/print-arguments");
    ASSERT_TRUE(QFileInfo(printer).isExecutable()) << printer.toStdString();

    // Sources: every byte in front of ".coffee", the names that are not
    // UTF-8, and a source in each of a few oddly named folders.
    QList<QByteArray> sources;
    QList<QByteArray> others;
    for (int value = 1; value < 256; ++value) {
        if (value == '/')
            continue;
        const QByteArray byte(1, char(value));
        sources << byte + ".coffee";
        if (value != '.') // "." is the folder itself
            others << byte;
        // Near misses of the suffix are no sources.
        others << "x.coffee" + byte;
    }
    for (const QByteArray &bad : invalidUtf8) {
        sources << bad + ".coffee";
        others << bad;
    }
    for (const QByteArray &folder : QList<QByteArray>{"\n dir", "\xff\xfe", " sp ", "-c", "..x", "\\\\",
                                                      "%2F", "\x01\x1b[31m", "dir.coffee"}) {
        ASSERT_EQ(::mkdir(inProject(folder).constData(), 0755), 0) << folder.toHex().toStdString();
        sources << folder + "/inner.coffee";
    }
    for (const QByteArray &name : sources)
        ASSERT_TRUE(writeBytes(inProject(name), "x = 1\n")) << name.toHex().toStdString();
    QList<QByteArray> unnameable;
    for (const QByteArray &name : sources) {
        if (!NativePath::isUtf8(name.mid(name.lastIndexOf('/') + 1)))
            unnameable << name;
    }
    ASSERT_EQ(unnameable.size(), 128 + invalidUtf8.size());
    for (const QByteArray &name : others)
        ASSERT_TRUE(writeBytes(inProject(name), "not a source\n")) << name.toHex().toStdString();

    LogLines log;
    RealApp app(dir_.filePath(QStringLiteral("config/Torvane.conf")), nullptr, &log);
    // "coffee" only has to exist; the printer gets it as its first argument.
    app.useCompiler(printer, printer);
    runInMainLoop([&] {
        ASSERT_TRUE(app.addFolder(project_));
        QSet<QByteArray> expected;
        for (const QByteArray &name : sources) {
            if (!unnameable.contains(name))
                expected.insert(inProject(name));
        }
        // "dir.coffee" is a folder whose name ends in ".coffee": handed on like a file.
        expected.insert(inProject("dir.coffee"));
        const QList<QByteArray> compiled = compiledPaths(app);
        EXPECT_EQ(compiled.size(), expected.size());
        QSet<QByteArray> unexpected = QSet<QByteArray>(compiled.begin(), compiled.end()) - expected;
        QSet<QByteArray> missing = expected - QSet<QByteArray>(compiled.begin(), compiled.end());
        for (const QByteArray &path : unexpected)
            ADD_FAILURE() << "compiled but no source: " << path.toHex().toStdString();
        for (const QByteArray &path : missing)
            ADD_FAILURE() << "never handed to the compiler: " << path.toHex().toStdString();
        // Every run that could name its source as it is ran in the folder
        // Torvane chose for compiles; the others in their source's folder.
        const QByteArray here = ProjectCompiler::workingFolder();
        for (const PrintedRun &run : printedRuns(app)) {
            if (run.source.startsWith(folderLink))
                EXPECT_FALSE(NativePath::isUtf8(run.folder)) << run.folder.toHex().toStdString();
            else
                EXPECT_EQ(run.folder, here) << run.source.toHex().toStdString();
        }
        for (const QByteArray &name : unnameable)
            EXPECT_TRUE(log.lines.contains(cannotBeNamed(inProject(name)))) << name.toHex().toStdString();

        // Saved again, each is found by the next scan and handed on unchanged,
        // or said again not to be nameable.
        const QList<QByteArray> saved = {QByteArray("\n.coffee"), QByteArray("\xff\xfe/inner.coffee")};
        const QList<QByteArray> savedUnnameable = {QByteArray("\xff.coffee"), QByteArray("\xc0\xaf.coffee")};
        // Names that differ only in bytes that are not UTF-8 read alike, so
        // only the reports after the saves count.
        const qsizetype reportsBefore = app.reports().size();
        const auto saidUnnameable = [&] {
            QStringList said =
                app.reports().mid(reportsBefore).filter(QStringLiteral(" cannot be compiled: "));
            said.sort();
            return said;
        };
        for (const QByteArray &name : saved + savedUnnameable)
            ASSERT_TRUE(writeBytes(inProject(name), "x = 2\n"));
        ASSERT_TRUE(writeBytes(inProject("notes.txt"), "saved\n"));
        ASSERT_TRUE(waitFor([&] {
            return compiledPaths(app).size() >= compiled.size() + saved.size() &&
                   saidUnnameable().size() >= 2;
        }));
        QList<QByteArray> again = compiledPaths(app).mid(compiled.size());
        std::sort(again.begin(), again.end());
        QList<QByteArray> savedPaths;
        for (const QByteArray &name : saved)
            savedPaths << inProject(name);
        std::sort(savedPaths.begin(), savedPaths.end());
        EXPECT_EQ(again, savedPaths);
        QStringList expectedUnnameable;
        for (const QByteArray &name : savedUnnameable)
            expectedUnnameable << cannotBeNamed(inProject(name));
        expectedUnnameable.sort();
        EXPECT_EQ(saidUnnameable(), expectedUnnameable);
    });
}

TEST_F(FileNameBytesTest, TheRealCompilerWritesOutputsBesideOddlyNamedSources)
{
    if (node_.isEmpty() || coffee_.isEmpty())
        TORVANE_MISSING_TOOL() << "node and coffee must be installed";
    // Node reads its arguments as UTF-8, so only names that are text can be
    // opened by the real compiler; within that, the awkward ones.
    const QList<QByteArray> names = {"\n.coffee",       "\t tab and blank.coffee",
                                     "-c.coffee",       "\x7f.coffee",
                                     "'quote\".coffee", "$(touch x).coffee",
                                     "é.coffee",        "日本.coffee",
                                     "\\.coffee",       "%41.coffee"};
    for (const QByteArray &name : names)
        ASSERT_TRUE(writeBytes(inProject(name), "square = (x) -> x * x\n"));

    LogLines log;
    RealApp app(dir_.filePath(QStringLiteral("config/Torvane.conf")), nullptr, &log);
    app.useCompiler(node_, coffee_);
    runInMainLoop([&] {
        ASSERT_TRUE(app.addFolder(project_));
        for (const QByteArray &name : names) {
            QByteArray output = inProject(name);
            output.chop(int(qstrlen(".coffee")));
            output += ".js";
            EXPECT_TRUE(exists(output)) << name.toHex().toStdString();
            EXPECT_TRUE(log.lines.contains(QStringLiteral("Compile Succeeded: ") +
                                           QFile::decodeName(inProject(name))))
                << log.lines.join('\n').toStdString();
        }
        EXPECT_FALSE(exists(QFile::encodeName(dir_.path()) + "/x"));
    });
}

// A folder restored from the stored list whose own name is not UTF-8: it is
// compiled at start, and then watched under its own bytes, so that every save
// is compiled again; only what a person reads shows U+FFFD.
TEST_F(FileNameBytesTest, ARestoredFolderNamedInBytesThatAreNotUtf8IsCompiledAgainOnEverySave)
{
    const QString printer = QStringLiteral(TORVANE_BINARY_DIR "/tests/helpers/print-arguments");
    ASSERT_TRUE(QFileInfo(printer).isExecutable()) << printer.toStdString();
    const QByteArray folder = inProject("\xff"
                                        "dir");
    const QByteArray source = folder + "/app.coffee";
    ASSERT_EQ(::mkdir(folder.constData(), 0755), 0);
    ASSERT_TRUE(writeBytes(source, "x = 1\n"));
    storeSettings(printer, printer, folder);

    RealApp app(settingsFile());
    runInMainLoop([&] {
        ASSERT_EQ(app.paths.content().size(), 1);
        EXPECT_EQ(NativePath::toBytes(app.paths.content()[0]->path()), folder);
        EXPECT_EQ(compiledPaths(app), QList<QByteArray>{source});
        const QString shown = project_ + QStringLiteral("/\ufffddir");
        EXPECT_EQ(firstRow(app), shown);
        EXPECT_TRUE(startedLine(app).contains(shown + QStringLiteral(" (events)")))
            << startedLine(app).toStdString();

        for (int save = 2; save <= 3; ++save) {
            ASSERT_TRUE(writeBytes(source, "x = " + QByteArray::number(save) + "\n"));
            ASSERT_TRUE(waitFor([&] { return compiledPaths(app).size() >= save; }))
                << app.console.records.join('\n').toStdString();
            EXPECT_EQ(compiledPaths(app), QList<QByteArray>(save, source));
        }
    });
}

// The same with the real compiler under Node: compiled at start and on every
// save, the output written beside the source, and every report naming the
// source as a person reads it, the compiler's own message included.
TEST_F(FileNameBytesTest, ARestoredFolderNamedInBytesThatAreNotUtf8IsCompiledByTheRealCompilerOnSave)
{
    if (node_.isEmpty() || coffee_.isEmpty())
        TORVANE_MISSING_TOOL() << "node and coffee must be installed";
    const QByteArray folder = inProject("\xff"
                                        "dir");
    const QByteArray source = folder + "/app.coffee";
    const QByteArray output = folder + "/app.js";
    ASSERT_EQ(::mkdir(folder.constData(), 0755), 0);
    ASSERT_TRUE(writeBytes(source, "square = (x) -> x * x\n"));
    storeSettings(node_, coffee_, folder);

    RealApp app(settingsFile());
    runInMainLoop([&] {
        const QString shownSource = project_ + QStringLiteral("/\ufffddir/app.coffee");
        ASSERT_EQ(app.reports(), QStringList{QStringLiteral("Compile Succeeded: ") + shownSource});
        EXPECT_TRUE(readBytes(output).contains("square")) << readBytes(output).toStdString();
        EXPECT_TRUE(startedLine(app).contains(QStringLiteral("\ufffddir (events)")))
            << startedLine(app).toStdString();

        ASSERT_TRUE(writeBytes(source, "cube = (x) -> x * x * x\n"));
        ASSERT_TRUE(waitFor([&] { return app.reports().size() >= 2; }))
            << app.reports().join('\n').toStdString();
        EXPECT_EQ(app.reports().value(1), QStringLiteral("Compile Succeeded: ") + shownSource);
        EXPECT_TRUE(readBytes(output).contains("cube")) << readBytes(output).toStdString();

        // The compiler's message names the source by its full path, so the
        // folder list can tell which source fails.
        ASSERT_TRUE(writeBytes(source, "x = (\n"));
        ASSERT_TRUE(waitFor([&] { return app.reports().size() >= 3; }))
            << app.reports().join('\n').toStdString();
        EXPECT_TRUE(app.reports().value(2).startsWith(QStringLiteral("Compile Failed: ") + shownSource +
                                                      QStringLiteral(":1:")))
            << app.reports().value(2).toStdString();
        EXPECT_EQ(app.reports().size(), 3);
        ASSERT_EQ(app.paths.content().size(), 1);
        const QList<FolderOutcome::Failure> failures = app.paths.content()[0]->outcome().failures();
        ASSERT_EQ(failures.size(), 1);
        EXPECT_EQ(failures[0].file, QStringLiteral("app.coffee"));
    });
}

} // namespace
