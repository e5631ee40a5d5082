#include "platform/process/PosixProcessRunner.h"
#include "support/DesktopSession.h"
#include "support/Waiting.h"
#include "support/WithoutCapabilities.h"

#include <QCoreApplication>
#include <QDir>
#include <QEvent>
#include <QEventLoop>
#include <QFile>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <QWidget>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QByteArray helper(const char *name)
{
    return QByteArray(TORVANE_BINARY_DIR "/tests/helpers/") + name;
}

const QByteArray writer = helper("misbehaving-child");

QList<QByteArray> splitAtNul(const QByteArray &output)
{
    QList<QByteArray> pieces = output.split('\0');
    // Every argument ends in a NUL, so the last piece is the empty rest.
    if (!pieces.isEmpty() && pieces.last().isEmpty())
        pieces.removeLast();
    return pieces;
}

class PosixProcessRunnerTest : public ::testing::Test {
public:
    QByteArray pathIn(const QString &name) const { return QFile::encodeName(dir_.filePath(name)); }

    QByteArray writeFile(const QString &name, const QByteArray &content, QFile::Permissions permissions)
    {
        QFile file(dir_.filePath(name));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
        file.close();
        EXPECT_TRUE(file.setPermissions(permissions));
        return pathIn(name);
    }

protected:
    QTemporaryDir dir_;
    PosixProcessRunner runner_;
};

// --- Arguments ---------------------------------------------------------------

struct ArgumentCase {
    const char *name;
    QList<QByteArray> arguments;
};

void PrintTo(const ArgumentCase &c, std::ostream *os)
{
    *os << c.name;
}

class ArgumentsArriveWhole : public PosixProcessRunnerTest,
                             public ::testing::WithParamInterface<ArgumentCase> {};

TEST_P(ArgumentsArriveWhole, AsOneArgumentEach)
{
    const ProcessResult result = runner_.run(helper("write-arguments"), GetParam().arguments);
    ASSERT_EQ(result.outcome, ProcessResult::Outcome::Exited) << result.startError.toStdString();
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(splitAtNul(result.output), GetParam().arguments);
}

QList<QByteArray> manyArguments()
{
    QList<QByteArray> arguments;
    for (int i = 0; i < 2000; ++i)
        arguments.append(QByteArray::number(i));
    return arguments;
}

INSTANTIATE_TEST_SUITE_P(
    PosixProcessRunner, ArgumentsArriveWhole,
    ::testing::Values(ArgumentCase{"None", {}},
                      ArgumentCase{"Blanks", {"a file with  blanks.coffee", " lead", "trail "}},
                      ArgumentCase{"Quotes", {"\"double\"", "'single'", "it's", "back\\slash"}},
                      ArgumentCase{"Shell", {"$(touch injected)", "`id`", "a;b|c&&d", "*", "$HOME", "~"}},
                      ArgumentCase{"Dashes", {"-c", "--", "-b"}}, ArgumentCase{"Empty", {"", "x", ""}},
                      ArgumentCase{"NonAscii", {"Grüße/日本語 ☕.coffee"}},
                      ArgumentCase{"NotUtf8", {QByteArray("caf\xe9\xff.coffee")}},
                      ArgumentCase{"LineBreaks", {"one\ntwo", "cr\r\n"}},
                      ArgumentCase{"Long", {QByteArray(100000, 'x')}}, ArgumentCase{"Many", manyArguments()}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(PosixProcessRunnerTest, ArgumentsAreNotRunThroughAShell)
{
    // The working folder is the process's own: the cases after this one in
    // the same process must find it as it was.
    const QString before = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(dir_.path()));
    runner_.run(helper("write-arguments"), {"$(touch injected)", "; touch injected2"});
    ASSERT_TRUE(QDir::setCurrent(before));
    EXPECT_FALSE(QFile::exists(dir_.filePath("injected")));
    EXPECT_FALSE(QFile::exists(dir_.filePath("injected2")));
}

// --- Output ------------------------------------------------------------------

TEST_F(PosixProcessRunnerTest, StandardOutputAndErrorArriveInterleavedInWriteOrder)
{
    const ProcessResult result = runner_.run(writer, {"interleave", "2000"});
    ASSERT_EQ(result.outcome, ProcessResult::Outcome::Exited);
    QByteArray expected;
    for (int i = 0; i < 2000; ++i)
        expected += (i % 2 == 0 ? "out " : "err ") + QByteArray::number(i) + "\n";
    EXPECT_EQ(result.output, expected);
}

TEST_F(PosixProcessRunnerTest, OutputPastTheCapIsCutAndCounted)
{
    const qsizetype size = PosixProcessRunner::outputCap + 4 * 1024 * 1024 + 17;
    const ProcessResult result = runner_.run(writer, {"bulk", QByteArray::number(size)});
    ASSERT_EQ(result.outcome, ProcessResult::Outcome::Exited);
    EXPECT_EQ(result.exitStatus, 0);
    ASSERT_EQ(result.output.size(), PosixProcessRunner::outputCap);
    EXPECT_EQ(result.outputCut, size - PosixProcessRunner::outputCap);
    qsizetype firstWrong = -1;
    for (qsizetype i = 0; i < result.output.size() && firstWrong < 0; ++i) {
        if (static_cast<unsigned char>(result.output[i]) != i % 251)
            firstWrong = i;
    }
    EXPECT_EQ(firstWrong, -1);
}

TEST_F(PosixProcessRunnerTest, OutputUpToTheCapIsKeptWhole)
{
    const ProcessResult result =
        runner_.run(writer, {"bulk", QByteArray::number(PosixProcessRunner::outputCap)});
    EXPECT_TRUE(result.succeeded());
    EXPECT_EQ(result.output.size(), PosixProcessRunner::outputCap);
    EXPECT_EQ(result.outputCut, 0);
}

TEST_F(PosixProcessRunnerTest, NoOutputGivesEmptyBytes)
{
    const ProcessResult result = runner_.run(writer, {"interleave", "0"});
    EXPECT_TRUE(result.succeeded());
    EXPECT_TRUE(result.output.isEmpty());
}

TEST_F(PosixProcessRunnerTest, AGrandchildHoldingThePipeOpenDoesNotKeepTheWaitGoing)
{
    const QByteArray release = pathIn("release");
    const ProcessResult result = runner_.run(writer, {"grandchild", release});
    ASSERT_TRUE(result.succeeded());
    const pid_t grandchild = result.output.trimmed().toInt();
    ASSERT_GT(grandchild, 0);
    // Still alive, so still holding the write end: the wait ended without it.
    EXPECT_EQ(::kill(grandchild, 0), 0);
    QFile(QFile::decodeName(release)).open(QIODevice::WriteOnly);
}

// What a grandchild writes once the child has exited is not the child's: the
// run ends with what the pipe held then, however fast the grandchild writes.
TEST_F(PosixProcessRunnerTest, AGrandchildWritingOnIsNotReadPastTheChildsExit)
{
    const ProcessResult result = runner_.run(helper("writing-grandchild"), {});
    ASSERT_TRUE(result.succeeded());
    const pid_t grandchild = result.output.left(result.output.indexOf('\n')).toInt();
    ASSERT_GT(grandchild, 0);
    ::kill(grandchild, SIGKILL);
    EXPECT_LT(result.output.size(), PosixProcessRunner::outputCap);
    EXPECT_EQ(result.outputCut, 0);
}

// --- How it ended --------------------------------------------------------------

// Each ending is seen through both ways of watching for the exit.
using ExitWatch = PosixProcessRunner::ExitWatch;

std::string exitWatchName(ExitWatch watch)
{
    return watch == ExitWatch::Polling ? "Polling" : "Pidfd";
}

class ExitStatus : public PosixProcessRunnerTest,
                   public ::testing::WithParamInterface<std::tuple<ExitWatch, int>> {};

TEST_P(ExitStatus, IsReportedAsGiven)
{
    const auto [watch, status] = GetParam();
    PosixProcessRunner runner(watch);
    const ProcessResult result = runner.run(writer, {"exit", QByteArray::number(status)});
    ASSERT_EQ(result.outcome, ProcessResult::Outcome::Exited);
    EXPECT_EQ(result.exitStatus, status);
    EXPECT_EQ(result.succeeded(), status == 0);
    EXPECT_EQ(result.output, "bye\n");
}

INSTANTIATE_TEST_SUITE_P(PosixProcessRunner, ExitStatus,
                         ::testing::Combine(::testing::Values(ExitWatch::Automatic, ExitWatch::Polling),
                                            ::testing::Values(0, 1, 42, 127, 255)),
                         [](const auto &info) {
                             return exitWatchName(std::get<0>(info.param)) + "_" +
                                    std::to_string(std::get<1>(info.param));
                         });

class DeathBySignal : public PosixProcessRunnerTest,
                      public ::testing::WithParamInterface<std::tuple<ExitWatch, int>> {};

TEST_P(DeathBySignal, IsSignaledAndAFailure)
{
    const auto [watch, signal] = GetParam();
    PosixProcessRunner runner(watch);
    const ProcessResult result = runner.run(writer, {"signal", QByteArray::number(signal)});
    ASSERT_EQ(result.outcome, ProcessResult::Outcome::Signaled);
    EXPECT_EQ(result.signal, signal);
    EXPECT_FALSE(result.succeeded());
    EXPECT_EQ(result.output, "dying\n");
}

INSTANTIATE_TEST_SUITE_P(PosixProcessRunner, DeathBySignal,
                         ::testing::Combine(::testing::Values(ExitWatch::Automatic, ExitWatch::Polling),
                                            ::testing::Values(SIGTERM, SIGKILL, SIGUSR1)),
                         [](const auto &info) {
                             return exitWatchName(std::get<0>(info.param)) + "_" +
                                    std::to_string(std::get<1>(info.param));
                         });

// --- Several children at once ------------------------------------------------

class SeveralChildren : public PosixProcessRunnerTest, public ::testing::WithParamInterface<ExitWatch> {};

// The first child can only end once the third has run, so that all three
// coming back at all shows they ran side by side; each comes back once, with
// its own status and its own output. The order they come back in is not
// asked: the first may end right after the third, and children that ended
// together come back in the order they were started.
TEST_P(SeveralChildren, RunSideBySideAndEachComesBackOnceWithItsOwnOutput)
{
    PosixProcessRunner runner(GetParam());
    const QByteArray marker = pathIn(QStringLiteral("marker"));
    const int waiting = runner.start(writer, {"waitfile", marker});
    const int bulk = runner.start(writer, {"bulk", "300000"});
    const int touch = runner.start("/usr/bin/touch", {marker});
    EXPECT_EQ(runner.pending(), 3);

    std::map<int, ProcessResult> results;
    for (int i = 0; i < 3; ++i) {
        ProcessRunner::Finished finished = runner.waitForAny();
        EXPECT_TRUE(results.emplace(finished.ticket, std::move(finished.result)).second) << finished.ticket;
    }
    EXPECT_EQ(runner.pending(), 0);
    EXPECT_FALSE(runner.isRunning());
    ASSERT_EQ(results.size(), 3u);
    for (const auto &[ticket, result] : results)
        EXPECT_TRUE(result.succeeded()) << ticket;
    EXPECT_EQ(results[waiting].output, QByteArray());
    ASSERT_EQ(results[bulk].output.size(), 300000);
    for (qsizetype i = 0; i < results[bulk].output.size(); i += 997)
        ASSERT_EQ(uchar(results[bulk].output[i]), uchar(i % 251)) << i;
    EXPECT_EQ(results[touch].output, QByteArray());
}

// Stop ends every child that runs, and a child started before all of them are
// back is not run at all; after that, children run again.
TEST_P(SeveralChildren, StopEndsEveryRunningChildAndWhatStartsBeforeTheyAreBack)
{
    PosixProcessRunner runner(GetParam());
    const QByteArray never = pathIn(QStringLiteral("never"));
    const int first = runner.start(writer, {"waitfile", never});
    const int second = runner.start(writer, {"waitfile", never});
    QTimer::singleShot(0, [&] { runner.stop(); });

    ProcessRunner::Finished one = runner.waitForAny();
    EXPECT_TRUE(one.ticket == first || one.ticket == second);
    EXPECT_TRUE(one.result.stopped);
    EXPECT_EQ(one.result.outcome, ProcessResult::Outcome::Signaled);
    EXPECT_EQ(one.result.signal, SIGTERM);
    const int late = runner.start(writer, {"exit", "0"});

    std::map<int, ProcessResult> rest;
    for (int i = 0; i < 2; ++i) {
        ProcessRunner::Finished finished = runner.waitForAny();
        rest.emplace(finished.ticket, std::move(finished.result));
    }
    const int other = one.ticket == first ? second : first;
    ASSERT_TRUE(rest.contains(other));
    ASSERT_TRUE(rest.contains(late));
    EXPECT_TRUE(rest[other].stopped);
    EXPECT_EQ(rest[other].signal, SIGTERM);
    EXPECT_TRUE(rest[late].stopped);
    EXPECT_EQ(rest[late].outcome, ProcessResult::Outcome::NotStarted);
    EXPECT_EQ(runner.pending(), 0);

    const ProcessResult again = runner.run(writer, {"exit", "0"});
    EXPECT_TRUE(again.succeeded());
    EXPECT_FALSE(again.stopped);
}

INSTANTIATE_TEST_SUITE_P(PosixProcessRunner, SeveralChildren,
                         ::testing::Values(ExitWatch::Automatic, ExitWatch::Polling),
                         [](const auto &info) { return exitWatchName(info.param); });

TEST_F(PosixProcessRunnerTest, PollingForTheExitStillKeepsEveryByteOfALargeOutput)
{
    const qsizetype size = 8 * 1024 * 1024;
    PosixProcessRunner runner(PosixProcessRunner::ExitWatch::Polling);
    const ProcessResult result = runner.run(writer, {"bulk", QByteArray::number(size)});
    ASSERT_TRUE(result.succeeded());
    EXPECT_EQ(result.output.size(), size);
}

// --- Programs that cannot be started --------------------------------------------

struct NotStartedCase {
    const char *name;
    std::function<QByteArray(PosixProcessRunnerTest &)> make;
    int expectedErrno;
    const char *expectedError;
};

class NotStartedTest : public PosixProcessRunnerTest, public ::testing::WithParamInterface<NotStartedCase> {};

TEST_P(NotStartedTest, SaysWhyInPlainWords)
{
    const QByteArray program = GetParam().make(*this);
    const ProcessResult result = runner_.run(program, {"-c", "x.coffee"});
    EXPECT_EQ(result.outcome, ProcessResult::Outcome::NotStarted);
    EXPECT_EQ(result.startErrno, GetParam().expectedErrno);
    EXPECT_EQ(result.startError.toStdString(), GetParam().expectedError);
    EXPECT_FALSE(result.succeeded());
    EXPECT_TRUE(result.output.isEmpty());
}

const QFile::Permissions readWrite =
    QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther;
const QFile::Permissions runnable = readWrite | QFile::ExeOwner | QFile::ExeGroup | QFile::ExeOther;

INSTANTIATE_TEST_SUITE_P(
    PosixProcessRunner, NotStartedTest,
    ::testing::Values(
        NotStartedCase{"Folder", [](PosixProcessRunnerTest &) { return QByteArray(TORVANE_BINARY_DIR); },
                       EACCES, "could not be started: it is a folder"},
        // Root may run anything with at least one run bit, and nothing without.
        NotStartedCase{
            "NoRunBit",
            [](PosixProcessRunnerTest &t) { return t.writeFile("node", "#!/bin/sh\nexit 0\n", readWrite); },
            EACCES, "could not be started: it is not executable (no run permission)"},
        NotStartedCase{"NothingThere", [](PosixProcessRunnerTest &t) { return t.pathIn("nodejs"); }, ENOENT,
                       "could not be started: there is nothing at this path"},
        NotStartedCase{"EmptyPath", [](PosixProcessRunnerTest &) { return QByteArray(); }, ENOENT,
                       "could not be started: there is nothing at this path"},
        NotStartedCase{
            "MissingInterpreter",
            [](PosixProcessRunnerTest &t) {
                return t.writeFile("node", "#!" + t.pathIn("no-such-interpreter") + "\n", runnable);
            },
            ENOENT, "could not be started: the interpreter named on its first line does not exist"},
        NotStartedCase{
            "UnknownFormat",
            [](PosixProcessRunnerTest &t) {
                return t.writeFile("node",
                                   "\x7f"
                                   "ELF garbage",
                                   runnable);
            },
            ENOEXEC,
            "could not be started: it is not a program this system can run (a script needs a \"#!\" "
            "first line)"},
        NotStartedCase{
            "PathThroughAFile",
            [](PosixProcessRunnerTest &t) { return t.writeFile("plain", "", readWrite) + "/node"; }, ENOTDIR,
            "could not be started: a part of its path is not a folder"}),
    [](const auto &info) { return std::string(info.param.name); });

// --- What the child inherits ------------------------------------------------------

TEST_F(PosixProcessRunnerTest, ChildInheritsTheEnvironment)
{
    const QByteArray value = "with blanks, ümlauts and $(no expansion)";
    qputenv("TORVANE_PR_PROBE", value);
    const ProcessResult result = runner_.run(writer, {"env", "TORVANE_PR_PROBE"});
    qunsetenv("TORVANE_PR_PROBE");
    EXPECT_EQ(result.output, value);
}

TEST_F(PosixProcessRunnerTest, ChildInheritsTheWorkingDirectory)
{
    const QString before = QDir::currentPath();
    ASSERT_TRUE(QDir(dir_.path()).mkpath("work dir"));
    const QString workDir = QDir(dir_.filePath("work dir")).canonicalPath();
    ASSERT_TRUE(QDir::setCurrent(workDir));
    const ProcessResult result = runner_.run(writer, {"cwd"});
    QDir::setCurrent(before);
    EXPECT_EQ(QFile::decodeName(result.output), workDir);
}

// A working folder asked for is the child's alone, entered by its bytes;
// the program's own path still counts from where this process is.
TEST_F(PosixProcessRunnerTest, ChildRunsInTheWorkingFolderAskedForByItsBytes)
{
    const QByteArray folder = QFile::encodeName(QDir(dir_.path()).canonicalPath()) + "/caf\xe9 \xff $(x)";
    ASSERT_EQ(::mkdir(folder.constData(), 0755), 0);
    const QString before = QDir::currentPath();
    const ProcessResult result = runner_.run(writer, {"cwd"}, folder);
    ASSERT_EQ(result.outcome, ProcessResult::Outcome::Exited) << result.startError.toStdString();
    EXPECT_EQ(result.output, folder);
    EXPECT_EQ(QDir::currentPath(), before);

    ASSERT_TRUE(QDir::setCurrent(QStringLiteral(TORVANE_BINARY_DIR "/tests")));
    const ProcessResult relative = runner_.run("helpers/misbehaving-child", {"cwd"}, folder);
    QDir::setCurrent(before);
    ASSERT_EQ(relative.outcome, ProcessResult::Outcome::Exited) << relative.startError.toStdString();
    EXPECT_EQ(relative.output, folder);
}

struct WorkingFolderCase {
    const char *name;
    std::function<QByteArray(PosixProcessRunnerTest &)> make;
    int expectedErrno;
    const char *expectedError;
};

void PrintTo(const WorkingFolderCase &c, std::ostream *os)
{
    *os << c.name;
}

class UnusableWorkingFolderTest : public PosixProcessRunnerTest,
                                  public ::testing::WithParamInterface<WorkingFolderCase> {};

// Told apart from a program that cannot run: the program is fine.
TEST_P(UnusableWorkingFolderTest, KeepsTheChildFromStartingAndSaysWhy)
{
    const QByteArray folder = GetParam().make(*this);
    // Root enters any folder; as any other user it may not enter a closed one.
    WithoutCapabilities asAnyUser{CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH};
    const ProcessResult result = runner_.run(writer, {"cwd"}, folder);
    EXPECT_EQ(result.outcome, ProcessResult::Outcome::NotStarted);
    EXPECT_TRUE(result.workingFolderUnusable);
    EXPECT_EQ(result.startErrno, GetParam().expectedErrno);
    EXPECT_EQ(result.startError.toStdString(), GetParam().expectedError);
    EXPECT_TRUE(result.output.isEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    PosixProcessRunner, UnusableWorkingFolderTest,
    ::testing::Values(
        WorkingFolderCase{"Gone", [](PosixProcessRunnerTest &t) { return t.pathIn("gone") + " \xff"; },
                          ENOENT, "could not be started: its working folder is gone"},
        WorkingFolderCase{"AFile",
                          [](PosixProcessRunnerTest &t) { return t.writeFile("plain", "", readWrite); },
                          ENOTDIR, "could not be started: its working folder is not a folder"},
        WorkingFolderCase{"Closed",
                          [](PosixProcessRunnerTest &t) {
                              const QByteArray folder = t.pathIn("closed");
                              EXPECT_EQ(::mkdir(folder.constData(), 0), 0);
                              return folder;
                          },
                          EACCES,
                          "could not be started: its working folder may not be entered (no permission)"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(PosixProcessRunnerTest, ChildInheritsStandardInput)
{
    const QByteArray input = writeFile("input", "what the parent reads from\n", readWrite);
    const int saved = ::dup(STDIN_FILENO);
    const int fd = ::open(input.constData(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ::dup2(fd, STDIN_FILENO);
    ::close(fd);
    const ProcessResult result = runner_.run(writer, {"stdin"});
    ::dup2(saved, STDIN_FILENO);
    ::close(saved);
    EXPECT_EQ(result.output, "what the parent reads from\n");
}

// --- The wait -------------------------------------------------------------------

class InputCounter : public QWidget {
public:
    int keys = 0;
    int mice = 0;
    int paints = 0;
    std::function<void()> onUserEvent;

protected:
    void keyPressEvent(QKeyEvent *) override { ++keys; }
    void mousePressEvent(QMouseEvent *) override { ++mice; }
    void paintEvent(QPaintEvent *) override { ++paints; }
    void customEvent(QEvent *) override
    {
        if (onUserEvent)
            onUserEvent();
    }
};

// Runs the child from inside a running event loop, as the application does.
ProcessResult runInsideEventLoop(PosixProcessRunner &runner, const QByteArray &program,
                                 const QList<QByteArray> &arguments)
{
    ProcessResult result;
    QEventLoop outer;
    QTimer::singleShot(0, &outer, [&] {
        result = runner.run(program, arguments);
        outer.quit();
    });
    outer.exec();
    return result;
}

void touch(const QByteArray &path)
{
    QFile(QFile::decodeName(path)).open(QIODevice::WriteOnly);
}

TEST_F(PosixProcessRunnerTest, TimersAndPaintingGoOnDuringTheWaitInANestedLoop)
{
    InputCounter widget;
    widget.resize(100, 100);
    widget.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&widget));

    const QByteArray release = pathIn("release");
    int loopLevelInside = 0;
    int paintsAtStart = -1;
    QTimer tick;
    // The child waits for a file that only this timer makes, after it has
    // seen a repaint that it asked for inside the wait.
    QObject::connect(&tick, &QTimer::timeout, [&] {
        loopLevelInside = QThread::currentThread()->loopLevel();
        if (paintsAtStart < 0) {
            paintsAtStart = widget.paints;
            widget.update();
        } else if (widget.paints > paintsAtStart) {
            touch(release);
        }
    });
    tick.start(5);
    const ProcessResult result = runInsideEventLoop(runner_, writer, {"waitfile", release});
    tick.stop();

    EXPECT_TRUE(result.succeeded()) << "the child gave up waiting: exit status " << result.exitStatus;
    EXPECT_GT(widget.paints, paintsAtStart);
    EXPECT_GT(loopLevelInside, 1);
}

TEST_F(PosixProcessRunnerTest, UserInputIsHeldUntilTheWaitIsOver)
{
    InputCounter widget;
    widget.resize(100, 100);
    widget.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&widget));

    const QByteArray release = pathIn("release");
    int keysInside = -1;
    int miceInside = -1;
    // Posted after the input, so by the time it arrives the input would have
    // been handled if the wait let it through.
    widget.onUserEvent = [&] {
        keysInside = widget.keys;
        miceInside = widget.mice;
        touch(release);
    };
    QTimer::singleShot(0, &widget, [&] {
        QCoreApplication::postEvent(&widget, new QKeyEvent(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, "a"));
        QCoreApplication::postEvent(&widget,
                                    new QMouseEvent(QEvent::MouseButtonPress, QPointF(5, 5), QPointF(5, 5),
                                                    Qt::LeftButton, Qt::LeftButton, Qt::NoModifier));
        QCoreApplication::postEvent(&widget, new QEvent(QEvent::User));
    });
    const ProcessResult result = runInsideEventLoop(runner_, writer, {"waitfile", release});

    EXPECT_TRUE(result.succeeded()) << "the child gave up waiting: exit status " << result.exitStatus;
    EXPECT_EQ(keysInside, 0);
    EXPECT_EQ(miceInside, 0);
    EXPECT_TRUE(waitFor([&] { return widget.keys == 1 && widget.mice == 1; }, 60000));
}

// What a user types or clicks arrives through the window system, not as a
// posted event; only a real X server shows that the wait holds it. The case
// runs itself again as a child on a display of its own under Qt's X platform.
TEST_F(PosixProcessRunnerTest, WindowSystemInputIsHeldUntilTheWaitIsOver)
{
    const char *underX = "TORVANE_PR_UNDER_X";
    if (qEnvironmentVariable(underX) != QLatin1String("1")) {
        DesktopSession session;
        ASSERT_TRUE(session.start({.display = true, .notificationDaemon = false}))
            << session.error().toStdString();
        QProcessEnvironment environment = session.environment();
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        environment.insert(QLatin1String(underX), QStringLiteral("1"));
        const ::testing::TestInfo *test = ::testing::UnitTest::GetInstance()->current_test_info();
        QProcess self;
        self.setProcessEnvironment(environment);
        self.setProcessChannelMode(QProcess::MergedChannels);
        self.start(QCoreApplication::applicationFilePath(),
                   {QStringLiteral("--gtest_filter=%1.%2").arg(test->test_suite_name(), test->name())});
        ASSERT_TRUE(self.waitForFinished(300000));
        const QByteArray output = self.readAll();
        EXPECT_EQ(self.exitCode(), 0) << output.toStdString();
        EXPECT_TRUE(output.contains("[  PASSED  ] 1 test.")) << output.toStdString();
        return;
    }

    const QString xdotool = QStandardPaths::findExecutable(QStringLiteral("xdotool"));
    const QString shell = QStandardPaths::findExecutable(QStringLiteral("sh"));
    ASSERT_FALSE(xdotool.isEmpty()) << "xdotool is not installed (Debian package xdotool)";
    InputCounter widget;
    widget.setFocusPolicy(Qt::StrongFocus);
    widget.resize(200, 150);
    widget.show();
    widget.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&widget));

    // The child types and clicks into the window, then resizes it: a resize
    // is no user input, so it comes through the wait, after the input has
    // reached this process. Then it waits to be let go.
    const QByteArray release = pathIn("release");
    const QByteArray script = "\"$1\" key a mousemove --window \"$2\" 20 20 click 1 windowsize \"$2\" 300 200"
                              " && exec \"$3\" waitfile \"$4\"";
    int keysInside = -1;
    int miceInside = -1;
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, [&] {
        if (keysInside < 0 && widget.size() == QSize(300, 200)) {
            keysInside = widget.keys;
            miceInside = widget.mice;
            touch(release);
        }
    });
    tick.start(5);
    const ProcessResult result = runInsideEventLoop(runner_, QFile::encodeName(shell),
                                                    {"-c", script, "sh", QFile::encodeName(xdotool),
                                                     QByteArray::number(widget.winId()), writer, release});
    tick.stop();

    ASSERT_TRUE(result.succeeded()) << "exit status " << result.exitStatus << ": "
                                    << result.output.toStdString();
    EXPECT_EQ(keysInside, 0);
    EXPECT_EQ(miceInside, 0);
    EXPECT_TRUE(waitFor([&] { return widget.keys == 1 && widget.mice == 1; }, 60000))
        << "keys " << widget.keys << ", clicks " << widget.mice;
}

} // namespace
