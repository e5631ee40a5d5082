#include "compile/ProjectCompiler.h"
#include "compile/Watcher.h"

#include "report/ReportFanOut.h"
#include "support/CompileWait.h"
#include "support/MissingTool.h"
#include "support/NullServices.h"
#include "support/QtPrinters.h"
#include "support/TemporaryFolder.h"
#include "support/TestServices.h"

#include "log/LogTextView.h"
#include "log/LogWindow.h"
#include "platform/files/NativePath.h"
#include "platform/process/PosixProcessRunner.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <QUrl>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <tuple>

#include <sys/stat.h>
#include <unistd.h>

#include <memory>

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Titles and icon names are spelled out here as literals, so a change of wording in the program
// shows up as a failing test.
const QString compileSucceeded = QStringLiteral("Compile Succeeded");
const QString compileFailed = QStringLiteral("Compile Failed");
const QString nodeMissing = QStringLiteral("Node executable not found");
const QString compilerMissing = QStringLiteral("CoffeeScript compiler not found");
const QString happyIcon = QStringLiteral("Smiley.png");
const QString sadIcon = QStringLiteral("Smiley Sad Blue.png");
// Kept as bytes because it is a file name; it is decoded with QFile::decodeName where a setting
// needs text.
const QByteArray printArguments = TORVANE_BINARY_DIR "/tests/helpers/print-arguments";

// One record over an empty folder, so each test runs exactly the compile jobs
// it asks for; a log window with a fixed clock shows what the user reads.
class WatcherCompileCoffeeTest : public ::testing::Test {
protected:
    // The log is attached before the watcher exists, so anything logged from the first job on is
    // captured. The final check proves that creating the record posts nothing, which lets a test
    // count notifications from zero.
    void SetUp() override
    {
        ASSERT_TRUE(folder_.isValid());
        log_ = std::make_unique<LogWindow>(nullptr,
                                           [] { return QDateTime(QDate(2024, 1, 1), QTime(1, 0, 0, 7)); });
        tools_.reports().setLog(log_.get());
        watcher_ = compiledRecord(QUrl::fromLocalFile(folder_.path()), tools_.services());
        ASSERT_THAT(tools_.notifier.notifications, IsEmpty());
    }

    // Writes a file into the record's folder and returns its full path. An existing file of that
    // name is replaced, and the data is flushed when the QFile goes out of scope, before a compile
    // can read it. Tests also use it to make files that merely have to exist, such as a "coffee"
    // that no real Node will read.
    QString source(const QString &name, const QByteArray &content = "square = (x) -> x * x\n")
    {
        const QString path = folder_.filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
        file.write(content);
        return path;
    }
    // Starts the job and waits until the watcher has settled, so the caller can read the recorders
    // and the output file at once. The URL is made from a QString, so this helper suits paths that
    // text can hold; the command line test builds its own URL for the others.
    void compile(const QString &path)
    {
        watcher_->compileCoffee(QUrl::fromLocalFile(path));
        EXPECT_TRUE(settle(*watcher_));
    }

    // Checks that exactly one notification was posted. With none, it returns an empty static one,
    // so the caller's checks fail as mismatches instead of reading past an empty list. The
    // reference points into the recorder's list: don't keep it across a clear() or another
    // compile.
    const RecordingNotifier::Notification &onlyNotification()
    {
        const auto &all = tools_.notifier.notifications;
        EXPECT_EQ(all.size(), 1);
        static const RecordingNotifier::Notification none;
        return all.isEmpty() ? none : all.first();
    }
    QString logText() const { return log_->textView()->toPlainText(); }
    static QByteArray readAll(const QString &path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // Declaration order matters: members are destroyed from the bottom up, so the watcher goes
    // first, while the log window, the folder and the services it was given still exist.
    TestServices tools_;
    TemporaryFolder folder_;
    std::unique_ptr<LogWindow> log_;
    std::unique_ptr<Watcher> watcher_;
};

class WatcherCompileCoffeeRealCompilerTest : public WatcherCompileCoffeeTest {
protected:
    // GoogleTest calls just the most derived SetUp, so the base one has to be called here. The
    // real tools are then written to the settings before the test body starts its first job.
    void SetUp() override
    {
        WatcherCompileCoffeeTest::SetUp();
        if (!tools_.useRealCompiler())
            TORVANE_MISSING_TOOL() << "node and coffee must be installed on PATH";
    }
};

// The success report carries the source path twice, as text and as click context, and leaves the
// console and the beeper alone. The log line is compared whole, which the fixed clock makes
// possible.
TEST_F(WatcherCompileCoffeeRealCompilerTest, SuccessWritesTheOutputAndReportsThePath)
{
    const QString path = source(QStringLiteral("app.coffee"));
    compile(path);

    const auto &n = onlyNotification();
    EXPECT_EQ(n.title, compileSucceeded);
    EXPECT_EQ(n.notificationName, compileSucceeded);
    // On success the description is the path of the source, not of the app.js written beside it.
    EXPECT_EQ(n.description, path);
    EXPECT_FALSE(n.isSticky);
    EXPECT_EQ(n.priority, 0);
    EXPECT_EQ(n.clickContext, QVariant(path)) << "the report names its source";
    EXPECT_EQ(n.iconData, tools_.images.tiffRepresentationOfImageNamed(happyIcon));
    // Needed besides the comparison above it: two missing images would also compare equal.
    EXPECT_TRUE(n.iconData.has_value());
    EXPECT_EQ(tools_.beeper.beeps, 0);
    EXPECT_THAT(tools_.console.records, IsEmpty());
    EXPECT_EQ(logText(), QStringLiteral("01:00:00.007: Compile Succeeded: ") + path + QStringLiteral("\n"));
    EXPECT_THAT(readAll(folder_.filePath(QStringLiteral("app.js"))).toStdString(),
                HasSubstr("square = function(x)"));
}

// The unclosed parenthesis makes the compiler print several lines. The first goes to the
// notification and the log window, while the console record holds the complete output.
TEST_F(WatcherCompileCoffeeRealCompilerTest, SyntaxErrorReportsTheFirstLineStickyAndLogsTheWholeOutput)
{
    const QString path = source(QStringLiteral("broken.coffee"), "x = (\n");
    compile(path);

    const auto &n = onlyNotification();
    EXPECT_EQ(n.title, compileFailed);
    EXPECT_TRUE(n.isSticky);
    EXPECT_EQ(n.clickContext, QVariant(path)) << "the report names its source";
    EXPECT_EQ(n.iconData, tools_.images.tiffRepresentationOfImageNamed(sadIcon));
    EXPECT_EQ(tools_.beeper.beeps, 1);
    // Fatal on purpose, because the following lines dereference the optional.
    ASSERT_TRUE(n.description.has_value());
    // The compiler's message begins with the full path and the line of the error, as in
    // "<path>:1:", so the user can tell which file failed from the first line alone.
    EXPECT_THAT(n.description->toStdString(), StartsWith(path.toStdString() + ":1:"));
    EXPECT_THAT(n.description->toStdString(), HasSubstr("error"));
    EXPECT_FALSE(n.description->contains(QLatin1Char('\n')));
    ASSERT_EQ(tools_.console.records.size(), 1);
    const QString &whole = tools_.console.records.first();
    EXPECT_TRUE(whole.startsWith(*n.description + QLatin1Char('\n'))) << whole.toStdString();
    // More than one line feed means at least one further line after the one shown in the
    // notification.
    EXPECT_GT(whole.count(QLatin1Char('\n')), 1) << "the console gets all of it, the caret line too";
    EXPECT_EQ(logText(),
              QStringLiteral("01:00:00.007: Compile Failed: ") + *n.description + QStringLiteral("\n"));
    EXPECT_FALSE(QFile::exists(folder_.filePath(QStringLiteral("broken.js"))));
}

// One watcher runs all three compiles while the setting goes from off to on and back. A value
// cached at creation or at the first job would fail the second or the third check.
TEST_F(WatcherCompileCoffeeRealCompilerTest, BareDropsTheWrapperAndIsReadAtEveryCompile)
{
    const QString path = source(QStringLiteral("bare.coffee"));
    const QString output = folder_.filePath(QStringLiteral("bare.js"));

    compile(path);
    EXPECT_THAT(readAll(output).toStdString(), HasSubstr("(function() {"));
    tools_.defaults.setBool(QStringLiteral("bare"), true);
    compile(path);
    EXPECT_THAT(readAll(output).toStdString(), ::testing::Not(HasSubstr("(function() {")));
    tools_.defaults.setBool(QStringLiteral("bare"), false);
    compile(path);
    EXPECT_THAT(readAll(output).toStdString(), HasSubstr("(function() {"));
}

// Each odd character would change the command if it were put together as shell text: quotes would
// unbalance it, $(...) and backticks would run, and ; and & would split it. The path has to arrive
// as one argument and come back unchanged in the report.
TEST_F(WatcherCompileCoffeeRealCompilerTest,
       PathWithBlanksQuotesShellCharactersAndNonAsciiReachesTheCompilerWhole)
{
    QDir(folder_.path()).mkdir(QStringLiteral("my 'odd' \"dir\""));
    const QString path = source(QStringLiteral("my 'odd' \"dir\"/café $(touch pwned) `x` ; & * ?.coffee"));
    compile(path);
    EXPECT_EQ(onlyNotification().title, compileSucceeded)
        << tools_.console.records.join(QString()).toStdString();
    EXPECT_EQ(onlyNotification().description, path);
    EXPECT_TRUE(QFile::exists(
        folder_.filePath(QStringLiteral("my 'odd' \"dir\"/café $(touch pwned) `x` ; & * ?.js"))));
    // A relative name, so this looks in the current folder of the test process.
    EXPECT_FALSE(QFile::exists(QStringLiteral("pwned"))) << "no shell ran the path";
}

// The file is never created, yet both tools exist, so the job gets as far as a run. The outcome is
// an ordinary compile failure with a beep and one console record, not a missing tool.
TEST_F(WatcherCompileCoffeeRealCompilerTest, FileThatIsGoneByTheTimeOfTheJobFails)
{
    compile(folder_.filePath(QStringLiteral("vanished.coffee")));
    EXPECT_EQ(onlyNotification().title, compileFailed);
    EXPECT_EQ(tools_.beeper.beeps, 1);
    ASSERT_EQ(tools_.console.records.size(), 1);
}

// The CoffeeScript package's own folder (the parent of its bin/) passes for
// an existing compiler; Node runs the package, which ends well and writes
// nothing. With no .js before, or one left from an earlier compile.
class PackageFolderAsCompiler : public WatcherCompileCoffeeRealCompilerTest,
                                public ::testing::WithParamInterface<bool> {};

// Exit status alone can't reveal this mistake, since Node ends well. The stale case shows that an
// existing app.js isn't enough either: a file left from an earlier compile must not pass for the
// output of this one.
TEST_P(PackageFolderAsCompiler, IsAFailureThatNamesThePreference)
{
    const bool staleOutput = GetParam();
    const QString path = source(QStringLiteral("app.coffee"));
    const QString output = folder_.filePath(QStringLiteral("app.js"));
    if (staleOutput) {
        compile(path);
        ASSERT_TRUE(QFile::exists(output));
        // A time far in the past keeps the old output clearly apart from anything written during
        // the next run, whatever the time resolution of the file system.
        const QDateTime earlier(QDate(2001, 1, 1), QTime(0, 0), Qt::UTC);
        QFile js(output);
        // ReadWrite keeps the content, where WriteOnly would truncate it; setting a file time
        // needs an open file.
        ASSERT_TRUE(js.open(QIODevice::ReadWrite));
        ASSERT_TRUE(js.setFileTime(earlier, QFileDevice::FileModificationTime));
        // The setup compile has posted and logged its own success. Both are cleared so that the
        // checks below see one report; the beeper needs no reset, as a success doesn't beep.
        tools_.notifier.notifications.clear();
        log_->clear();
    }
    // Resolves the link found on PATH first, then goes up twice: from <package>/bin/coffee to
    // <package>/bin and on to <package>. Without the resolving, the two steps would start from the
    // folder that holds the link.
    const QString package =
        QFileInfo(QFileInfo(QFileInfo(TestServices::coffeePath()).canonicalFilePath()).path()).path();
    ASSERT_TRUE(QFileInfo(package + QStringLiteral("/package.json")).exists()) << package.toStdString();
    tools_.defaults.setString(QStringLiteral("coffee"), package);

    compile(path);
    const auto &n = onlyNotification();
    EXPECT_EQ(n.title, compileFailed);
    EXPECT_EQ(n.description,
              QStringLiteral("The compiler wrote no output for %1. Check the compiler path in "
                             "Preferences: it must be the file named coffee in the CoffeeScript "
                             "package's bin folder.")
                  .arg(path));
    EXPECT_TRUE(n.isSticky);
    EXPECT_EQ(tools_.beeper.beeps, 1);
    // The failed run neither creates the output nor removes an old one: with no .js before there
    // is none after, and a stale one is still there.
    EXPECT_EQ(QFile::exists(output), staleOutput);
}

// Bool() yields false and true, so the suite runs twice, as NoOutput and as StaleOutput.
INSTANTIATE_TEST_SUITE_P(WatcherCompileCoffee, PackageFolderAsCompiler, ::testing::Bool(),
                         [](const auto &info) {
                             return std::string(info.param ? "StaleOutput" : "NoOutput");
                         });

// The compiler writes the output again even when nothing changed, and one
// from long ago is replaced: each compile is a success.
TEST_F(WatcherCompileCoffeeRealCompilerTest, UnchangedOutputIsStillASuccess)
{
    const QString path = source(QStringLiteral("same.coffee"));
    compile(path);
    QFile js(folder_.filePath(QStringLiteral("same.js")));
    ASSERT_TRUE(js.open(QIODevice::ReadWrite));
    ASSERT_TRUE(js.setFileTime(QDateTime(QDate(2001, 1, 1), QTime(0, 0), Qt::UTC),
                               QFileDevice::FileModificationTime));
    // Closed before the next compile, so the test holds no open handle on the file the compiler is
    // about to rewrite.
    js.close();
    // The first of these two replaces the output dated 2001. The second follows at once and writes
    // the same bytes, so neither the content nor a clearly later time sets its output apart from
    // the previous one.
    compile(path);
    compile(path);
    ASSERT_EQ(tools_.notifier.notifications.size(), 3);
    for (const RecordingNotifier::Notification &n : tools_.notifier.notifications)
        EXPECT_EQ(n.title, compileSucceeded) << n.description.value_or(QString()).toStdString();
}

// What the real compiler cannot be made to do on demand, done by stand-in
// compiler scripts under the real node.
struct StandInCase {
    const char *name;
    // File name of the script, handed to useStandIn().
    const char *script;
    // Also decides which checks apply: the test counts the case as a failure when this equals
    // compileFailed.
    QString title;
    // Expected description of a failure. std::nullopt means no text at all, which is not the same
    // as an empty string. A success ignores it, because the source path is expected there.
    std::optional<QString> text;
    QString consoleRecord; // ignored for a success
};

// Test names and failure messages show the case by its name.
void PrintTo(const StandInCase &c, std::ostream *out)
{
    *out << c.name;
}

class WatcherCompileCoffeeStandInTest : public WatcherCompileCoffeeTest,
                                        public ::testing::WithParamInterface<StandInCase> {};

// One body serves failures and successes. What differs between them (sticky or not, one beep or
// none, a console record or none) is derived from the expected title, so a table row states just
// the texts.
TEST_P(WatcherCompileCoffeeStandInTest, OutcomeTextAndConsoleRecord)
{
    const StandInCase &c = GetParam();
    if (!tools_.useStandIn(QString::fromUtf8(c.script)))
        TORVANE_MISSING_TOOL() << "node must be installed on PATH";
    const QString path = source(QStringLiteral("a.coffee"));
    compile(path);

    const auto &n = onlyNotification();
    EXPECT_EQ(n.title, c.title);
    const bool failed = c.title == compileFailed;
    // A success shows the source path whatever the script printed, so the row for dropped output
    // can leave its text unset.
    const std::optional<QString> text = failed ? c.text : std::optional<QString>(path);
    EXPECT_EQ(n.description, text);
    EXPECT_EQ(n.isSticky, failed);
    EXPECT_EQ(tools_.beeper.beeps, failed ? 1 : 0);
    if (failed)
        EXPECT_THAT(tools_.console.records, ElementsAre(c.consoleRecord));
    else
        EXPECT_THAT(tools_.console.records, IsEmpty());
    // The view takes a carriage return before a line end as part of that line end.
    QString logged = text.value_or(QStringLiteral("(null)"));
    // For the CRLF case the description is "first line\r" and the log adds "\n". The view reads
    // the pair as one line end, so its plain text holds "first line\n".
    logged.remove(QLatin1Char('\r'));
    EXPECT_EQ(logText(), QStringLiteral("01:00:00.007: ") + c.title + QStringLiteral(": ") + logged +
                             QStringLiteral("\n"));
}

// The rows pin how the first line is cut from the output. "first line\r\nsecond line\n" gives
// "first line\r", as the cut is at the line feed; "\nthe message..." gives an empty text, as the
// line feed comes first. Output that isn't UTF-8 gives no text, and the console then records
// "(null)". What was printed before a signal is kept.
INSTANTIATE_TEST_SUITE_P(
    Scripts, WatcherCompileCoffeeStandInTest,
    ::testing::Values(
        StandInCase{"CrLfFirstLineKeepsTheCarriageReturn", "crlf-first-line.js", compileFailed,
                    QStringLiteral("first line\r"), QStringLiteral("first line\r\nsecond line\n")},
        StandInCase{"LeadingLineFeedGivesAnEmptyText", "leading-line-feed.js", compileFailed, QString(),
                    QStringLiteral("\nthe message after an empty first line\n")},
        StandInCase{"EmptyOutputWithStatusOne", "empty-failure.js", compileFailed, QString(), QString()},
        StandInCase{"NotUtf8GivesNoText", "not-utf8.js", compileFailed, std::nullopt,
                    QStringLiteral("(null)")},
        StandInCase{"KilledBySignal", "killed-by-signal.js", compileFailed,
                    QStringLiteral("about to be killed"), QStringLiteral("about to be killed\n")},
        StandInCase{"BothStreamsInWriteOrder", "interleaved.js", compileFailed, QStringLiteral("out 1"),
                    QStringLiteral("out 1\nerr 1\nout 2\nerr 2\n")},
        StandInCase{"OutputOnSuccessIsDropped", "warns-and-succeeds.js", compileSucceeded, std::nullopt,
                    QString()}),
    [](const ::testing::TestParamInfo<StandInCase> &info) { return std::string(info.param.name); });

// The console keeps the output up to the runner's cap and says how much more
// there was; the notification has the first line.
TEST_F(WatcherCompileCoffeeTest, OutputPastTheCapIsLoggedUpToItWithTheAmountCut)
{
    if (!tools_.useStandIn(QStringLiteral("huge-output.js")))
        TORVANE_MISSING_TOOL() << "node must be installed on PATH";
    compile(source(QStringLiteral("a.coffee")));
    EXPECT_EQ(onlyNotification().description, QStringLiteral("huge output follows"));
    ASSERT_EQ(tools_.console.records.size(), 1);
    const QString &record = tools_.console.records.first();
    // sizeof counts the closing NUL of the literal, hence the minus one: 20 bytes for the first
    // line plus 104857600 for the rest, 104857620 in all. What exceeds outputCap is the number the
    // cut line has to name.
    const qint64 written = qint64(sizeof("huge output follows\n") - 1) + 100 * 1024 * 1024;
    const QString cutLine =
        QStringLiteral("\n[%1 more bytes of output were cut]").arg(written - PosixProcessRunner::outputCap);
    // The cap is in bytes and size() in QString characters; the two agree as long as the kept
    // output is one byte per character.
    EXPECT_EQ(record.size(), PosixProcessRunner::outputCap + cutLine.size());
    EXPECT_TRUE(record.endsWith(cutLine)) << record.right(200).toStdString();
}

// One enormous line with a NUL in it: the log line and the notification show
// its start, cut to a readable length with an ellipsis; the NUL stays in the
// text (the notifier makes it visible).
TEST_F(WatcherCompileCoffeeTest, AnEnormousFirstLineIsCutToAReadableLength)
{
    tools_.defaults.setString(QStringLiteral("node"),
                              QStringLiteral(TORVANE_BINARY_DIR "/tests/helpers/long-line"));
    tools_.defaults.setString(QStringLiteral("coffee"), source(QStringLiteral("coffee")));
    compile(source(QStringLiteral("a.coffee")));

    const auto &n = onlyNotification();
    EXPECT_EQ(n.title, compileFailed);
    // "bad", the NUL and "input " make 10 characters, so readableLength - 10 times x fills the
    // text to readableLength exactly. The ellipsis comes on top, which makes the result one
    // character longer than the limit.
    const QString expected = QStringLiteral("bad") + QChar(0) + QStringLiteral("input ") +
                             QString(Watcher::readableLength - 10, QLatin1Char('x')) + QChar(0x2026);
    EXPECT_EQ(n.description, expected);
    EXPECT_EQ(logText(), QStringLiteral("01:00:00.007: Compile Failed: ") + expected + QStringLiteral("\n"));
    ASSERT_EQ(tools_.console.records.size(), 1);
    // The console isn't cut to the readable length: 10 characters of start plus 160 blocks of
    // 65536 make 10485770.
    EXPECT_EQ(tools_.console.records.first().size(), 10 + 160 * 65536);
}

// The exact command line and working folder, seen by a stand-in "node" that
// prints them as hex, so bytes that are not UTF-8 can be compared too. A path
// that is UTF-8 goes as it is, from Torvane's own working folder (the compiler
// prefers a copy of itself below it); one that is not would name another file
// to Node, so its run enters the source's folder and names the source by the
// kernel's link to it.
struct CommandLineCase {
    // Joined with "Bare" or "Wrapped" to form the test name, so it must be unique and hold just
    // letters and digits.
    const char *name;
    QByteArray folder; // below the record's folder; empty: the folder itself
    // Name of the source within that folder, as raw bytes.
    QByteArray file;
    bool relativeCompiler; // "coffee" given from the working folder
    // True where the folder isn't UTF-8: the run is then expected inside the source's folder, with
    // the file named through /proc/self/cwd.
    bool inItsFolder;
};

// Has to be in the same namespace as the type, since GoogleTest finds it by argument-dependent
// lookup. Without it, a failure would print the raw bytes of the struct.
void PrintTo(const CommandLineCase &c, std::ostream *out)
{
    *out << c.name;
}

class WatcherCompileCoffeeCommandLineTest
    : public WatcherCompileCoffeeTest,
      public ::testing::WithParamInterface<std::tuple<CommandLineCase, bool>> {};

// The printed output has a heading line, then the working folder, then one line per argument, the
// last two kinds in hex. Decoding gives back the exact bytes the child received, which are
// compared with the expected command.
TEST_P(WatcherCompileCoffeeCommandLineTest, ProgramThenCompilerThenBareThenDashCThenTheFile)
{
    const auto &[c, bare] = GetParam();
    // Links are resolved because the child reports its working folder by its real path. With a
    // temporary folder behind a link, the plain path would name the same place and still not
    // compare equal.
    const QByteArray root = QFile::encodeName(QFileInfo(folder_.path()).canonicalFilePath());
    const QByteArray folder = c.folder.isEmpty() ? root : root + '/' + c.folder;
    if (!c.folder.isEmpty()) {
        // Made with the system call, as the folder name may hold bytes that a QString path can't
        // carry.
        ASSERT_EQ(::mkdir(folder.constData(), 0755), 0);
    }
    // The stand-in opens nothing: only the folder has to be there.
    const QByteArray file = folder + '/' + c.file;
    // The blank in the name also checks that the compiler path stays one argument.
    const QString compiler = source(QStringLiteral("compiler script"));
    // The current folder belongs to the whole process, so it is remembered here and put back
    // before the checks on the result; a fatal one returns early and would otherwise leave later
    // tests in the temporary folder.
    const QString here = QDir::currentPath();
    if (c.relativeCompiler) {
        ASSERT_TRUE(QDir::setCurrent(folder_.path()));
    }
    tools_.defaults.setString(QStringLiteral("node"), QFile::decodeName(printArguments));
    tools_.defaults.setString(QStringLiteral("coffee"),
                              c.relativeCompiler ? QStringLiteral("compiler script") : compiler);
    tools_.defaults.setBool(QStringLiteral("bare"), bare);
    // Read after the possible change of folder, so a relative compiler is expected under the
    // folder in force when the job starts.
    const QByteArray torvaneFolder = QFile::encodeName(QDir::currentPath());

    // Goes around compile() because a path with a byte such as \xff has no faithful QString form
    // to build a local file URL from. NativePath turns the raw bytes into text and then into a
    // URL.
    watcher_->compileCoffee(NativePath::fileUrl(NativePath::toText(file)));
    EXPECT_TRUE(settle(*watcher_));
    QDir::setCurrent(here);

    ASSERT_EQ(tools_.console.records.size(), 1);
    const QStringList lines = tools_.console.records.first().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_GE(lines.size(), 2);
    QList<QByteArray> arguments;
    // Skips the heading and the working folder, leaving the arguments in order.
    for (const QString &line : lines.mid(2))
        arguments.append(QByteArray::fromHex(line.toLatin1()));
    // A relative compiler path is taken from Torvane's own folder, whichever
    // folder the run is in.
    QList<QByteArray> expected{!c.relativeCompiler ? QFile::encodeName(compiler)
                                                   : torvaneFolder + "/compiler script"};
    if (bare)
        expected.append("-b");
    expected.append("-c");
    // For folder "\xff" and file "a.coffee" the argument is "/proc/self/cwd/a.coffee", which is
    // plain ASCII although the real path isn't UTF-8. Otherwise it is the full path.
    expected.append(c.inItsFolder ? "/proc/self/cwd/" + c.file : file);
    EXPECT_EQ(arguments, expected);
    // Checks the other half of the arrangement: /proc/self/cwd names the right file just when the
    // child really runs in the source's folder.
    EXPECT_EQ(QByteArray::fromHex(lines[1].toLatin1()),
              c.inItsFolder ? folder : ProjectCompiler::workingFolder());
    EXPECT_EQ(onlyNotification().description, QStringLiteral("arguments"));
}

// Four paths, each with bare off and on, give eight tests. The UTF-8 name has blanks, quotes and
// $(x), so it also shows that nothing is quoted or expanded on the way.
INSTANTIATE_TEST_SUITE_P(
    Paths, WatcherCompileCoffeeCommandLineTest,
    ::testing::Combine(
        ::testing::Values(
            CommandLineCase{"Utf8", "", "l\xc3\xa4ngd \"q\" $(x).coffee", false, false},
            CommandLineCase{"Utf8WithRelativeCompiler", "", "a.coffee", true, false},
            CommandLineCase{"FolderNotUtf8", "l\xe4ngd \xff $(x)", "in 'q' \xc3\xa4.coffee", false, true},
            CommandLineCase{"FolderNotUtf8WithRelativeCompiler", "\xff", "a.coffee", true, true}),
        ::testing::Bool()),
    [](const auto &info) {
        return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "Bare" : "Wrapped");
    });

// Missing tools: a value that is absent, empty, or names nothing.
struct ToolCase {
    const char *name;
    // std::nullopt removes the setting and an empty string stores an empty value. "EXISTING"
    // stands for a file the test creates, whose path isn't known yet when the table is written.
    std::optional<QString> node;
    std::optional<QString> coffee;
    QString title;
    QString text;
};

// Test names and failure messages show the case by its name.
void PrintTo(const ToolCase &c, std::ostream *out)
{
    *out << c.name;
}

class WatcherCompileCoffeeMissingToolTest : public WatcherCompileCoffeeTest,
                                            public ::testing::WithParamInterface<ToolCase> {};

// A missing tool is found before anything runs, so the console stays empty. Unlike a failed
// compile, the report isn't sticky and has no click context, but it does beep.
TEST_P(WatcherCompileCoffeeMissingToolTest, ReportedOnceNotStickyWithABeepAndNoChild)
{
    const ToolCase &c = GetParam();
    // An ordinary file is enough for a tool that has to be present here, as the missing one stops
    // the job before either would be used.
    const QString existing = source(QStringLiteral("exists"));
    auto set = [&](const QString &key, const std::optional<QString> &value) {
        if (!value)
            tools_.defaults.removeObjectForKey(key);
        else
            tools_.defaults.setString(key, *value == QStringLiteral("EXISTING") ? existing : *value);
    };
    set(QStringLiteral("node"), c.node);
    set(QStringLiteral("coffee"), c.coffee);
    const QString path = source(QStringLiteral("a.coffee"));

    compile(path);

    const auto &n = onlyNotification();
    EXPECT_EQ(n.title, c.title);
    EXPECT_EQ(n.notificationName, c.title);
    EXPECT_EQ(n.description, c.text);
    EXPECT_FALSE(n.clickContext.isValid()) << "a missing tool is no fault of the file";
    EXPECT_FALSE(n.isSticky);
    EXPECT_EQ(n.iconData, tools_.images.tiffRepresentationOfImageNamed(sadIcon));
    EXPECT_EQ(tools_.beeper.beeps, 1);
    EXPECT_THAT(tools_.console.records, IsEmpty());
    EXPECT_EQ(logText(), QStringLiteral("01:00:00.007: ") + c.title + QStringLiteral(": ") + c.text +
                             QStringLiteral("\n"));
}

const QString installNode = QStringLiteral("Please install Node and set correct path at Preferences.");
const QString installCoffee =
    QStringLiteral("Please install CoffeeScript and set correct path at Preferences.");

// With both tools missing, Node is the one reported, so the user gets one instruction at a time.
// Absent, empty and wrong paths lead to the same title and text.
INSTANTIATE_TEST_SUITE_P(
    Settings, WatcherCompileCoffeeMissingToolTest,
    ::testing::Values(
        ToolCase{"NodeAbsent", std::nullopt, QStringLiteral("EXISTING"), nodeMissing, installNode},
        ToolCase{"NodeEmpty", QString(), QStringLiteral("EXISTING"), nodeMissing, installNode},
        ToolCase{"NodeNamesNothing", QStringLiteral("/no/such/node"), QStringLiteral("EXISTING"), nodeMissing,
                 installNode},
        ToolCase{"BothMissingTellsOnlyOfNode", std::nullopt, std::nullopt, nodeMissing, installNode},
        ToolCase{"CoffeeAbsent", QStringLiteral("EXISTING"), std::nullopt, compilerMissing, installCoffee},
        ToolCase{"CoffeeEmpty", QStringLiteral("EXISTING"), QString(), compilerMissing, installCoffee},
        ToolCase{"CoffeeNamesNothing", QStringLiteral("EXISTING"), QStringLiteral("/no/such/coffee"),
                 compilerMissing, installCoffee}),
    [](const ::testing::TestParamInfo<ToolCase> &info) { return std::string(info.param.name); });

// The watcher starts without tool settings, so the first job reports Node as missing. The same
// watcher then compiles with the new settings, which shows that the earlier result isn't
// remembered.
TEST_F(WatcherCompileCoffeeTest, ToolsSetAfterANodeMissingReportAreUsedByTheNextJob)
{
    const QString path = source(QStringLiteral("a.coffee"));
    compile(path);
    ASSERT_EQ(onlyNotification().title, nodeMissing);
    tools_.notifier.notifications.clear();
    if (!tools_.useRealCompiler())
        TORVANE_MISSING_TOOL() << "node and coffee must be installed on PATH";
    compile(path);
    EXPECT_EQ(onlyNotification().title, compileSucceeded);
}

// Something is at the "node" path, but it cannot be run.
class WatcherCompileCoffeeUnstartableNodeTest : public WatcherCompileCoffeeTest,
                                                public ::testing::WithParamInterface<const char *> {};

// The path exists, so this is not reported as a missing tool. The run is tried and fails, and the
// message names the program and sends the user to Preferences.
TEST_P(WatcherCompileCoffeeUnstartableNodeTest, IsAFailureThatSaysTheProgramCouldNotStart)
{
    QString node;
    // Compared as std::string because the parameter is a const char *, where == would compare
    // addresses.
    if (std::string(GetParam()) == "Folder") {
        node = folder_.filePath(QStringLiteral("node"));
        ASSERT_TRUE(QDir().mkdir(node));
    } else {
        node = source(QStringLiteral("node"), "#!/bin/sh\nexit 0\n");
        // Mode 0644 has no execute bit for anyone, so starting the script is refused, for root
        // too. If it did run, it would end with status 0 and the text below would not match.
        ASSERT_EQ(chmod(QFile::encodeName(node).constData(), 0644), 0);
    }
    tools_.defaults.setString(QStringLiteral("node"), node);
    tools_.defaults.setString(QStringLiteral("coffee"), source(QStringLiteral("coffee")));

    compile(source(QStringLiteral("a.coffee")));

    const auto &n = onlyNotification();
    EXPECT_EQ(n.title, compileFailed);
    EXPECT_TRUE(n.isSticky);
    EXPECT_EQ(tools_.beeper.beeps, 1);
    ASSERT_TRUE(n.description.has_value());
    EXPECT_THAT(n.description->toStdString(), HasSubstr(node.toStdString()));
    EXPECT_THAT(n.description->toStdString(), HasSubstr("could not be started"));
    EXPECT_THAT(n.description->toStdString(), HasSubstr("Preferences"));
    // There is no child output to record, so the console gets the same message as the
    // notification.
    EXPECT_THAT(tools_.console.records, ElementsAre(*n.description));
}

INSTANTIATE_TEST_SUITE_P(Kinds, WatcherCompileCoffeeUnstartableNodeTest,
                         ::testing::Values("Folder", "NoRunPermission"),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                             return std::string(info.param);
                         });

// The report itself: one log line, then one notification, for any combination.
class WatcherNotifyResultTest : public WatcherCompileCoffeeTest {};

// Sets the three fields the tests vary and leaves the rest of Report at its defaults. The tests
// that use it therefore expect no beep, even for a failure.
Report reportOf(Report::Outcome outcome, std::optional<QString> message, bool isSticky)
{
    Report report;
    report.outcome = outcome;
    report.message = std::move(message);
    report.isSticky = isSticky;
    return report;
}

// The combinations cross outcome and stickiness on purpose, such as a sticky success and a failure
// that isn't, to show that the flag is taken from the report and not worked out from the outcome.
// A set, an empty and an absent text must stay distinct in the notification.
TEST_F(WatcherNotifyResultTest, LogLineThenNotificationForEveryKindOfText)
{
    watcher_->notifyResult(reportOf(Report::Outcome::Succeeded, QStringLiteral("some text"), true));
    watcher_->notifyResult(reportOf(Report::Outcome::Failed, QString(), false));
    watcher_->notifyResult(reportOf(Report::Outcome::CompilerMissing, std::nullopt, true));

    // An empty text leaves nothing after "Compile Failed: ", whereas an absent one is written as
    // "(null)".
    EXPECT_EQ(logText(), QStringLiteral("01:00:00.007: Compile Succeeded: some text\n"
                                        "01:00:00.007: Compile Failed: \n"
                                        "01:00:00.007: CoffeeScript compiler not found: (null)\n"));
    const auto &all = tools_.notifier.notifications;
    ASSERT_EQ(all.size(), 3);
    EXPECT_EQ(all[0].title, compileSucceeded);
    EXPECT_EQ(all[0].notificationName, compileSucceeded);
    EXPECT_EQ(all[0].description, QStringLiteral("some text"));
    EXPECT_TRUE(all[0].isSticky);
    EXPECT_TRUE(all[0].iconData.has_value());
    EXPECT_EQ(all[1].description, QString());
    EXPECT_FALSE(all[1].isSticky);
    // Success and failure must differ; the next icon check, between two kinds of failure, expects
    // the same data.
    EXPECT_NE(all[1].iconData, all[0].iconData) << "each icon looked up by its own name";
    EXPECT_EQ(all[2].description, std::nullopt);
    EXPECT_EQ(all[2].iconData, all[1].iconData) << "an icon is encoded once for every report that shows it";
    EXPECT_EQ(all[2].notificationName, compilerMissing);
    EXPECT_EQ(tools_.beeper.beeps, 0) << "a report beeps only when it says so";
}

// The log view marks failures in the user state of each text block. A missing tool counts as a
// failure as well, and the success line must not carry the mark.
TEST_F(WatcherNotifyResultTest, EveryReportButASuccessIsAFailureInTheLog)
{
    watcher_->notifyResult(reportOf(Report::Outcome::Succeeded, QStringLiteral("/x.coffee"), false));
    watcher_->notifyResult(reportOf(Report::Outcome::Failed, QStringLiteral("x"), true));
    watcher_->notifyResult(reportOf(Report::Outcome::NodeMissing, QStringLiteral("y"), false));
    QStringList failures;
    for (QTextBlock block = log_->textView()->document()->begin(); block.isValid(); block = block.next()) {
        // The time prefix is 14 characters, so "01:00:00.007: Compile Failed: x" becomes "Compile
        // Failed: x". Any other marked block, including the empty one after the last line end,
        // would add an entry and fail the comparison.
        if (block.userState() == LogTextView::failureState)
            failures.append(block.text().mid(QStringLiteral("01:00:00.007: ").size()));
    }
    EXPECT_EQ(failures,
              (QStringList{compileFailed + QStringLiteral(": x"), nodeMissing + QStringLiteral(": y")}));
}

TEST_F(WatcherNotifyResultTest, WithoutALogWindowTheNotificationIsStillPosted)
{
    // The reports are told that there is no log before the window is destroyed, so the next report
    // has no window to write to.
    tools_.reports().setLog(nullptr);
    log_.reset();
    watcher_->notifyResult(reportOf(Report::Outcome::Succeeded, QStringLiteral("/x.coffee"), false));
    ASSERT_EQ(tools_.notifier.notifications.size(), 1);
    EXPECT_EQ(tools_.notifier.notifications[0].description, QStringLiteral("/x.coffee"));
}

// An image the resources do not hold: the notification goes without one.
TEST(ReportFanOutTest, AReportWhoseImageIsMissingIsPostedWithoutOne)
{
    // Declared before the fan-out, which is given pointers to its parts, so that they outlive it.
    // No log is set here either.
    nullparts::Set quiet;
    RecordingNotifier notifier;
    ReportFanOut reports(&notifier, &quiet.images, &quiet.beeper, &quiet.console);
    reports.report(reportOf(Report::Outcome::Failed, QStringLiteral("x"), true));
    ASSERT_EQ(notifier.notifications.size(), 1);
    // No value at all, rather than empty image data, while the text still arrives.
    EXPECT_EQ(notifier.notifications[0].iconData, std::nullopt);
    EXPECT_EQ(notifier.notifications[0].description, QStringLiteral("x"));
}

} // namespace
