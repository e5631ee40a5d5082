/*
 * Starts real child processes through PosixProcessRunner and checks what comes back in
 * ProcessResult: output, exit status, signal, start error and stop state. The base fixture holds a
 * temporary folder and a runner; parameterised fixtures add a table of cases or a way of watching
 * for the exit, and tests of the latter build their own runner. Blocking tests go through
 * runToEnd, while the others start children, let waitFor turn the event loop and collect results
 * by ticket in a FinishedLog. Files in the temporary folder steer the children: a path is handed
 * over first and the file is made later to let a waiting child go on. Tests that change the
 * working folder, the environment or standard input put it back, since the whole process shares
 * them.
 */
#include "platform/process/PosixProcessRunner.h"
#include "platform/process/WaitObserver.h"
#include "support/ProcessRunnerWait.h"
#include "support/TemporaryFolder.h"
#include "support/Waiting.h"
#include "support/WithoutCapabilities.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QKeyEvent>
#include <QPointer>
#include <QThread>
#include <QTimer>
#include <QWidget>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The path has to hold from anywhere, because some tests change the working folder before they run
// a helper.
QByteArray helper(const char *name)
{
    return QByteArray(TORVANE_BINARY_DIR "/tests/helpers/") + name;
}

const QByteArray writer = helper("misbehaving-child");

// Exactly one empty piece is dropped, so empty arguments survive: "\0x\0\0" splits into "", "x",
// "", "" and gives back "", "x", "". Empty output splits into a single empty piece and so gives an
// empty list, which is what a child without arguments must match.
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
    // Only builds the path and creates nothing, so it also serves for files that must be missing.
    // Public, like writeFile, because the case tables call it from lambdas outside the class.
    QByteArray pathIn(const QString &name) const { return QFile::encodeName(dir_.filePath(name)); }

    // Gives back the encoded path, ready to be passed as a program or an argument.
    QByteArray writeFile(const QString &name, const QByteArray &content, QFile::Permissions permissions)
    {
        QFile file(dir_.filePath(name));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
        // Closed before the file can be run: the system refuses to execute a file that is still
        // open for writing (ETXTBSY).
        file.close();
        // Set explicitly rather than left to creation, so the bits are the ones asked for whatever
        // the umask is.
        EXPECT_TRUE(file.setPermissions(permissions));
        return pathIn(name);
    }

    // Blocks until the child's result is there, using the fixture's own runner. An empty
    // workingFolder asks for no particular folder, and the child then starts in this process's
    // current one.
    ProcessResult run(const QByteArray &program, const QList<QByteArray> &arguments,
                      const QByteArray &workingFolder = {})
    {
        return runToEnd(runner_, program, arguments, workingFolder);
    }

protected:
    // Declared before the runner and so destroyed after it: the folder is still there while the
    // runner winds up its children.
    TemporaryFolder dir_;
    PosixProcessRunner runner_;
};

// --- Arguments ---------------------------------------------------------------

struct ArgumentCase {
    // Becomes part of the test's name, so it may hold only letters, digits and underscores and
    // must differ from the other cases of its table.
    const char *name;
    QList<QByteArray> arguments;
};

// GoogleTest finds this by the type's namespace. Without it a failure would show the raw bytes of
// the struct instead of the case's name.
void PrintTo(const ArgumentCase &c, std::ostream *os)
{
    *os << c.name;
}

class ArgumentsArriveWhole : public PosixProcessRunnerTest,
                             public ::testing::WithParamInterface<ArgumentCase> {};

// The helper writes its arguments back, each ended by a NUL. No argument can contain that byte, so
// the output shows exactly where one ends and the next begins, even with line breaks or blanks
// inside.
TEST_P(ArgumentsArriveWhole, AsOneArgumentEach)
{
    const ProcessResult result = run(helper("write-arguments"), GetParam().arguments);
    ASSERT_EQ(result.outcome, ProcessResult::Outcome::Exited) << result.startError.toStdString();
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(splitAtNul(result.output), GetParam().arguments);
}

// Gives "0" to "1999", so a lost, doubled or swapped argument shows up as a wrong value and not
// just as a wrong count.
QList<QByteArray> manyArguments()
{
    QList<QByteArray> arguments;
    for (int i = 0; i < 2000; ++i)
        arguments.append(QByteArray::number(i));
    return arguments;
}

// Each case would be changed by some wrong way of passing arguments: joining them with blanks,
// quoting them, handing them to a shell or dropping empty ones. The bytes \xe9\xff are not valid
// UTF-8 and would not survive a trip through QString. The 100000 byte argument stays below Linux's
// limit of 128 KiB for a single one.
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
    // The child inherits this folder, so a command that did get run would leave its file exactly
    // where the checks below look for it.
    ASSERT_TRUE(QDir::setCurrent(dir_.path()));
    // The result is not looked at; what counts is whether files appear.
    run(helper("write-arguments"), {"$(touch injected)", "; touch injected2"});
    ASSERT_TRUE(QDir::setCurrent(before));
    EXPECT_FALSE(QFile::exists(dir_.filePath("injected")));
    EXPECT_FALSE(QFile::exists(dir_.filePath("injected2")));
}

// --- Output ------------------------------------------------------------------

TEST_F(PosixProcessRunnerTest, StandardOutputAndErrorArriveInterleavedInWriteOrder)
{
    // The helper alternates between the two streams, giving "out 0", "err 1", "out 2" and so on.
    // With a separate pipe for each stream the order between them would be lost, so the comparison
    // also holds the runner to a common one.
    const ProcessResult result = run(writer, {"interleave", "2000"});
    ASSERT_EQ(result.outcome, ProcessResult::Outcome::Exited);
    QByteArray expected;
    for (int i = 0; i < 2000; ++i)
        expected += (i % 2 == 0 ? "out " : "err ") + QByteArray::number(i) + "\n";
    EXPECT_EQ(result.output, expected);
}

TEST_F(PosixProcessRunnerTest, OutputPastTheCapIsCutAndCounted)
{
    // The excess is 4 MiB and 17 bytes, 4194321 in all. Being no multiple of a usual buffer size,
    // it would expose a count of dropped output kept in whole blocks.
    const qsizetype size = PosixProcessRunner::outputCap + 4 * 1024 * 1024 + 17;
    const ProcessResult result = run(writer, {"bulk", QByteArray::number(size)});
    ASSERT_EQ(result.outcome, ProcessResult::Outcome::Exited);
    EXPECT_EQ(result.exitStatus, 0);
    // Must hold before the loop below, which only compares the bytes that were kept.
    ASSERT_EQ(result.output.size(), PosixProcessRunner::outputCap);
    EXPECT_EQ(result.outputCut, size - PosixProcessRunner::outputCap);
    // Keeps the first wrong position only, so that a shifted output gives one failure instead of
    // millions.
    qsizetype firstWrong = -1;
    for (qsizetype i = 0; i < result.output.size() && firstWrong < 0; ++i) {
        // Byte i is expected to be i % 251. As 251 does not divide into powers of two, a lost or
        // repeated block shows: byte 4096 has to be 80, not 0 again. The cast is needed because
        // values above 127 are negative in a signed char.
        if (static_cast<unsigned char>(result.output[i]) != i % 251)
            firstWrong = i;
    }
    EXPECT_EQ(firstWrong, -1);
}

TEST_F(PosixProcessRunnerTest, OutputUpToTheCapIsKeptWhole)
{
    // The exact limit: one byte cut here would mean the cap is compared wrongly.
    const ProcessResult result = run(writer, {"bulk", QByteArray::number(PosixProcessRunner::outputCap)});
    EXPECT_TRUE(result.succeeded());
    EXPECT_EQ(result.output.size(), PosixProcessRunner::outputCap);
    EXPECT_EQ(result.outputCut, 0);
}

TEST_F(PosixProcessRunnerTest, NoOutputGivesEmptyBytes)
{
    // A child that writes nothing is still a success; empty output must not be taken for a
    // failure.
    const ProcessResult result = run(writer, {"interleave", "0"});
    EXPECT_TRUE(result.succeeded());
    EXPECT_TRUE(result.output.isEmpty());
}

TEST_F(PosixProcessRunnerTest, AGrandchildHoldingThePipeOpenDoesNotKeepTheWaitGoing)
{
    // The helper leaves behind a process that inherited the output pipe, so end of file does not
    // come when the child exits. A runner that waited for it would hang here.
    const QByteArray release = pathIn("release");
    const ProcessResult result = run(writer, {"grandchild", release});
    ASSERT_TRUE(result.succeeded());
    const pid_t grandchild = result.output.trimmed().toInt();
    // toInt gives 0 for anything that is no number, and kill with pid 0 addresses this process's
    // own group, which would make the next check pass for nothing.
    ASSERT_GT(grandchild, 0);
    // Still alive, so still holding the write end: the wait ended without it.
    EXPECT_EQ(::kill(grandchild, 0), 0);
    // The file the helper was told about is made only after the check that the grandchild is
    // alive.
    QFile(QFile::decodeName(release)).open(QIODevice::WriteOnly);
}

// What a grandchild writes once the child has exited is not the child's: the
// run ends with what the pipe held then, however fast the grandchild writes.
TEST_F(PosixProcessRunnerTest, AGrandchildWritingOnIsNotReadPastTheChildsExit)
{
    const ProcessResult result = run(helper("writing-grandchild"), {});
    ASSERT_TRUE(result.succeeded());
    // The pid is on the first line; what follows is whatever the grandchild had written by the
    // time the child exited.
    const pid_t grandchild = result.output.left(result.output.indexOf('\n')).toInt();
    // Guards the SIGKILL below: sent to pid 0 it would hit the test's own process group.
    ASSERT_GT(grandchild, 0);
    ::kill(grandchild, SIGKILL);
    // A runner that read until the pipe was empty would be fed for as long as the grandchild
    // writes, and would end at the cap with output cut. Staying below it with nothing cut shows
    // that reading stopped at the exit.
    EXPECT_LT(result.output.size(), PosixProcessRunner::outputCap);
    EXPECT_EQ(result.outputCut, 0);
}

// --- How it ended --------------------------------------------------------------

// Each ending is seen through both ways of watching for the exit.
using ExitWatch = PosixProcessRunner::ExitWatch;

// Used for test names only. Any value but Polling is labelled "Pidfd", Automatic included.
std::string exitWatchName(ExitWatch watch)
{
    return watch == ExitWatch::Polling ? "Polling" : "Pidfd";
}

// The parameter is a pair of the way to watch and the status the child is told to exit with.
class ExitStatus : public PosixProcessRunnerTest,
                   public ::testing::WithParamInterface<std::tuple<ExitWatch, int>> {};

TEST_P(ExitStatus, IsReportedAsGiven)
{
    const auto [watch, status] = GetParam();
    // The way of watching is given at construction, so the fixture's own runner cannot be used.
    PosixProcessRunner runner(watch);
    const ProcessResult result = runToEnd(runner, writer, {"exit", QByteArray::number(status)});
    // Also holds for 127, which a shell would use for a command it did not find: here it is the
    // child's own status and not a failed start.
    ASSERT_EQ(result.outcome, ProcessResult::Outcome::Exited);
    EXPECT_EQ(result.exitStatus, status);
    EXPECT_EQ(result.succeeded(), status == 0);
    EXPECT_EQ(result.output, "bye\n");
}

// Two ways of watching times five statuses make ten tests, named like "Pidfd_42". 0 and 255 are
// the ends of the range an exit status can have.
INSTANTIATE_TEST_SUITE_P(PosixProcessRunner, ExitStatus,
                         ::testing::Combine(::testing::Values(ExitWatch::Automatic, ExitWatch::Polling),
                                            ::testing::Values(0, 1, 42, 127, 255)),
                         [](const auto &info) {
                             return exitWatchName(std::get<0>(info.param)) + "_" +
                                    std::to_string(std::get<1>(info.param));
                         });

// As in ExitStatus, but the number is the signal the child is to die from.
class DeathBySignal : public PosixProcessRunnerTest,
                      public ::testing::WithParamInterface<std::tuple<ExitWatch, int>> {};

TEST_P(DeathBySignal, IsSignaledAndAFailure)
{
    const auto [watch, signal] = GetParam();
    PosixProcessRunner runner(watch);
    const ProcessResult result = runToEnd(runner, writer, {"signal", QByteArray::number(signal)});
    // Checked first because signal has a meaning only for this outcome.
    ASSERT_EQ(result.outcome, ProcessResult::Outcome::Signaled);
    EXPECT_EQ(result.signal, signal);
    EXPECT_FALSE(result.succeeded());
    // What the child wrote before it died is kept, even though it had no chance to end in order.
    EXPECT_EQ(result.output, "dying\n");
}

// SIGKILL can be neither caught nor ignored, so it covers an ending the child has no part in. The
// names carry the number, as in "Polling_9" for SIGKILL.
INSTANTIATE_TEST_SUITE_P(PosixProcessRunner, DeathBySignal,
                         ::testing::Combine(::testing::Values(ExitWatch::Automatic, ExitWatch::Polling),
                                            ::testing::Values(SIGTERM, SIGKILL, SIGUSR1)),
                         [](const auto &info) {
                             return exitWatchName(std::get<0>(info.param)) + "_" +
                                    std::to_string(std::get<1>(info.param));
                         });

TEST_F(PosixProcessRunnerTest, PollingForTheExitStillKeepsEveryByteOfALargeOutput)
{
    // Far more than a pipe holds at once, so the child can only finish if it is read from while it
    // runs. Its last bytes may still be in the pipe when a poll notices the exit, and they must be
    // read too. The size has to stay within outputCap for the check to hold.
    const qsizetype size = 8 * 1024 * 1024;
    PosixProcessRunner runner(PosixProcessRunner::ExitWatch::Polling);
    const ProcessResult result = runToEnd(runner, writer, {"bulk", QByteArray::number(size)});
    ASSERT_TRUE(result.succeeded());
    EXPECT_EQ(result.output.size(), size);
}

// --- Programs that cannot be started --------------------------------------------

struct NotStartedCase {
    const char *name;
    // A function and not a ready path, because the temporary folder exists only once the test
    // runs, while the table is built before.
    std::function<QByteArray(PosixProcessRunnerTest &)> make;
    // Checked along with the text because neither says enough alone: EACCES covers both a folder
    // and a missing run bit, and ENOENT covers both a missing program and a missing interpreter.
    int expectedErrno;
    const char *expectedError;
};

class NotStartedTest : public PosixProcessRunnerTest, public ::testing::WithParamInterface<NotStartedCase> {};

TEST_P(NotStartedTest, SaysWhyInPlainWords)
{
    // Prepares the file, if the case needs one, and gives the path to run.
    const QByteArray program = GetParam().make(*this);
    const ProcessResult result = run(program, {"-c", "x.coffee"});
    EXPECT_EQ(result.outcome, ProcessResult::Outcome::NotStarted);
    EXPECT_EQ(result.startErrno, GetParam().expectedErrno);
    // Compared as std::string so that a failure prints readable text.
    EXPECT_EQ(result.startError.toStdString(), GetParam().expectedError);
    EXPECT_FALSE(result.succeeded());
    EXPECT_TRUE(result.output.isEmpty());
}

// Mode 0644: a file that can be read but has no run bit for anyone.
const QFile::Permissions readWrite =
    QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther;
// Mode 0755. Cases that use it get past the permission check, so the start fails for what is in
// the file.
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
                // The script itself exists and is executable, yet the system reports ENOENT
                // because the interpreter is missing. The runner has to look further to tell this
                // from a program that is not there.
                return t.writeFile("node", "#!" + t.pathIn("no-such-interpreter") + "\n", runnable);
            },
            ENOENT, "could not be started: the interpreter named on its first line does not exist"},
        NotStartedCase{
            "UnknownFormat",
            [](PosixProcessRunnerTest &t) {
                // The literal is split after \x7f because E is a hex digit: written together, the
                // escape would be read as \x7fE.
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
    // Blanks, non-ASCII letters and shell syntax have to arrive untouched.
    const QByteArray value = "with blanks, ümlauts and $(no expansion)";
    qputenv("TORVANE_PR_PROBE", value);
    const ProcessResult result = run(writer, {"env", "TORVANE_PR_PROBE"});
    // Removed before the check, so the variable is gone for later tests whatever the result.
    qunsetenv("TORVANE_PR_PROBE");
    EXPECT_EQ(result.output, value);
}

TEST_F(PosixProcessRunnerTest, ChildInheritsTheWorkingDirectory)
{
    const QString before = QDir::currentPath();
    ASSERT_TRUE(QDir(dir_.path()).mkpath("work dir"));
    // The child reports its folder with links resolved, so the expected path has to be resolved as
    // well; the temporary folder may be reached through a link.
    const QString workDir = QDir(dir_.filePath("work dir")).canonicalPath();
    ASSERT_TRUE(QDir::setCurrent(workDir));
    const ProcessResult result = run(writer, {"cwd"});
    // Put back before the comparison, while the result is already in hand.
    QDir::setCurrent(before);
    EXPECT_EQ(QFile::decodeName(result.output), workDir);
}

// A working folder asked for is the child's alone, entered by its bytes;
// the program's own path still counts from where this process is.
TEST_F(PosixProcessRunnerTest, ChildRunsInTheWorkingFolderAskedForByItsBytes)
{
    // Put together from bytes and made with mkdir directly, since \xe9 and \xff are not valid
    // UTF-8 and a QString could not carry them faithfully. The $(x) would change if a shell were
    // used to enter the folder.
    const QByteArray folder = QFile::encodeName(QDir(dir_.path()).canonicalPath()) + "/caf\xe9 \xff $(x)";
    ASSERT_EQ(::mkdir(folder.constData(), 0755), 0);
    const QString before = QDir::currentPath();
    const ProcessResult result = run(writer, {"cwd"}, folder);
    ASSERT_EQ(result.outcome, ProcessResult::Outcome::Exited) << result.startError.toStdString();
    EXPECT_EQ(result.output, folder);
    // Entering the folder must happen in the child alone; a change of folder in this process would
    // affect everything else running in it.
    EXPECT_EQ(QDir::currentPath(), before);

    // Sets up a program path that is valid only from here. Were it looked up after the child had
    // entered its folder, "helpers/misbehaving-child" would be searched for there and not be
    // found.
    ASSERT_TRUE(QDir::setCurrent(QStringLiteral(TORVANE_BINARY_DIR "/tests")));
    const ProcessResult relative = run("helpers/misbehaving-child", {"cwd"}, folder);
    QDir::setCurrent(before);
    ASSERT_EQ(relative.outcome, ProcessResult::Outcome::Exited) << relative.startError.toStdString();
    EXPECT_EQ(relative.output, folder);
}

struct WorkingFolderCase {
    const char *name;
    // Makes the folder, or leaves it missing, and gives its path; run inside the test because it
    // needs the temporary folder.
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
    // Comes before the capabilities are dropped, so the preparation is done with the process's
    // normal rights.
    const QByteArray folder = GetParam().make(*this);
    // Root enters any folder; as any other user it may not enter a closed one.
    WithoutCapabilities asAnyUser{CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH};
    const ProcessResult result = run(writer, {"cwd"}, folder);
    EXPECT_EQ(result.outcome, ProcessResult::Outcome::NotStarted);
    // Needed because the errno values here, ENOENT, ENOTDIR and EACCES, also occur for programs
    // that cannot be started. Only this flag says which of the two paths was at fault.
    EXPECT_TRUE(result.workingFolderUnusable);
    EXPECT_EQ(result.startErrno, GetParam().expectedErrno);
    EXPECT_EQ(result.startError.toStdString(), GetParam().expectedError);
    EXPECT_TRUE(result.output.isEmpty());
}

// The missing folder's name ends in \xff, so the failing path is not valid UTF-8 either.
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
                              // Mode 0 leaves no search permission even for the owner, so the
                              // folder exists but cannot be entered.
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
    // Keeps the original standard input reachable while descriptor 0 is pointed at the file.
    const int saved = ::dup(STDIN_FILENO);
    const int fd = ::open(input.constData(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ::dup2(fd, STDIN_FILENO);
    ::close(fd);
    // Runs while descriptor 0 is the file, which the child takes over. The original is put back
    // before the check, so later tests read from the usual place.
    const ProcessResult result = run(writer, {"stdin"});
    ::dup2(saved, STDIN_FILENO);
    ::close(saved);
    EXPECT_EQ(result.output, "what the parent reads from\n");
}

// --- The event loop goes on ---------------------------------------------------

void touch(const QByteArray &path)
{
    // Opening for writing creates the file, and the temporary QFile closes it at the end of the
    // statement. Waiting children look only for the file's existence, so it stays empty.
    QFile(QFile::decodeName(path)).open(QIODevice::WriteOnly);
}

// Every finished the runner emits, in order.
class FinishedLog : public QObject {
public:
    // The log is the connection's context object, so the connection ends with the log and a runner
    // that lives longer does not call into it.
    explicit FinishedLog(ProcessRunner &runner)
    {
        QObject::connect(&runner, &ProcessRunner::finished, this,
                         [this](int ticket, const ProcessResult &result) {
                             tickets.append(ticket);
                             results[ticket] = result;
                         });
    }

    bool has(int ticket) const { return tickets.contains(ticket); }
    // Tells a result given twice from one given once, which the map cannot do, since a second
    // result overwrites the first.
    qsizetype count(int ticket) const { return tickets.count(ticket); }

    QList<int> tickets;
    std::map<int, ProcessResult> results;
};

// Need not be shown, as the key event is posted straight to it. Qt requires a QApplication to
// exist before any widget is made.
class KeyCounter : public QWidget {
public:
    int keys = 0;

protected:
    void keyPressEvent(QKeyEvent *) override { ++keys; }
};

// A compiler that never ends holds nothing up: input and timers are served
// while it runs, on the loop that was already running, none nested in it.
TEST_F(PosixProcessRunnerTest, WhileAChildHangsInputAndTimersAreHandled)
{
    FinishedLog log(runner_);
    KeyCounter widget;
    // The file "never" is not created, so this child runs until it is stopped.
    const int hanging = runner_.start(writer, {"waitfile", pathIn("never")});
    // The loop level counts nested event loops. A runner that waited in a loop of its own would
    // make the timer below see a higher number than this one.
    const int levelOutside = QThread::currentThread()->loopLevel();
    // No real level is negative, so -1 means that the timer has not fired yet.
    int levelInTimer = -1;
    QTimer::singleShot(0, &widget, [&] { levelInTimer = QThread::currentThread()->loopLevel(); });
    // Qt takes over the event and deletes it after delivery, so it must be allocated with new.
    QCoreApplication::postEvent(&widget, new QKeyEvent(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, "a"));

    ASSERT_TRUE(waitFor([&] { return widget.keys == 1 && levelInTimer >= 0; }));
    EXPECT_EQ(levelInTimer, levelOutside);
    EXPECT_EQ(runner_.running(), 1);
    EXPECT_FALSE(log.has(hanging));

    // Only asks the child to end; the result still comes later through the event loop, hence the
    // wait.
    runner_.stopAll();
    ASSERT_TRUE(waitFor([&] { return log.has(hanging); }));
    EXPECT_TRUE(log.results[hanging].stopped);
}

// One way for a start to go, together with the outcome it must lead to.
struct ComingBackCase {
    const char *name;
    // Starts one child on runner, as the case has it, and gives its ticket.
    std::function<int(PosixProcessRunnerTest &, PosixProcessRunner &)> start;
    ProcessResult::Outcome outcome;
};

void PrintTo(const ComingBackCase &c, std::ostream *os)
{
    *os << c.name;
}

class ComingBack : public PosixProcessRunnerTest, public ::testing::WithParamInterface<ComingBackCase> {};

// A caller that starts the next child from its slot must not find itself
// inside its own start(): every result comes from the event loop, exactly
// once, and counts as running until then.
TEST_P(ComingBack, FromTheEventLoopNeverFromInsideStart)
{
    // True only while start() is on the stack, so the slot can record whether it was called from
    // within.
    bool insideStart = false;
    // Gets one entry for each finished signal, so its length also shows how many there were.
    std::vector<bool> insideStartWhenFinished;
    std::optional<ProcessResult> result;
    QObject::connect(&runner_, &ProcessRunner::finished, &runner_, [&](int, const ProcessResult &ended) {
        insideStartWhenFinished.push_back(insideStart);
        result = ended;
    });

    insideStart = true;
    const int ticket = GetParam().start(*this, runner_);
    insideStart = false;
    EXPECT_GT(ticket, 0);
    // Holds for failed starts as well: the runner already knows of the failure, but the child
    // counts until its result has been delivered.
    EXPECT_EQ(runner_.running(), 1);

    ASSERT_TRUE(waitFor([&] { return result.has_value(); }));
    EXPECT_EQ(result->outcome, GetParam().outcome) << result->startError.toStdString();
    EXPECT_EQ(runner_.running(), 0);
    // A second result would have been posted before this one comes back.
    runToEnd(runner_, writer, {"exit", "0"});
    // Two entries, one for the case's child and one for the extra child. A third would be a
    // repeated result, and a true one that came from inside start().
    EXPECT_EQ(insideStartWhenFinished, (std::vector<bool>{false, false}));
}

// The two failing cases matter most here, since a failure is known early enough to be reported
// from inside start() itself.
INSTANTIATE_TEST_SUITE_P(
    PosixProcessRunner, ComingBack,
    ::testing::Values(ComingBackCase{"Exited",
                                     [](PosixProcessRunnerTest &, PosixProcessRunner &runner) {
                                         return runner.start(writer, {"exit", "0"});
                                     },
                                     ProcessResult::Outcome::Exited},
                      ComingBackCase{"NotStarted",
                                     [](PosixProcessRunnerTest &t, PosixProcessRunner &runner) {
                                         return runner.start(t.pathIn("nothing"), {});
                                     },
                                     ProcessResult::Outcome::NotStarted},
                      ComingBackCase{"UnusableWorkingFolder",
                                     [](PosixProcessRunnerTest &t, PosixProcessRunner &runner) {
                                         return runner.start(writer, {"cwd"}, t.pathIn("gone"));
                                     },
                                     ProcessResult::Outcome::NotStarted}),
    [](const auto &info) { return std::string(info.param.name); });

// A receiver that takes results later, or on another thread, gets them whole.
TEST_F(PosixProcessRunnerTest, AQueuedReceiverGetsTheWholeResult)
{
    // Filled after the signal has returned: a queued connection copies the arguments into an
    // event, so the result must be complete in itself and not refer to anything of the runner's.
    std::optional<ProcessResult> result;
    QObject receiver;
    QObject::connect(
        &runner_, &ProcessRunner::finished, &receiver,
        [&](int, const ProcessResult &ended) { result = ended; }, Qt::QueuedConnection);
    runner_.start(writer, {"exit", "42"});
    ASSERT_TRUE(waitFor([&] { return result.has_value(); }));
    EXPECT_EQ(result->outcome, ProcessResult::Outcome::Exited);
    EXPECT_EQ(result->exitStatus, 42);
    EXPECT_EQ(result->output, "bye\n");
}

// --- Several children at once ------------------------------------------------

class SeveralChildren : public PosixProcessRunnerTest, public ::testing::WithParamInterface<ExitWatch> {};

// The first child can only end once the third has run, so that all three
// coming back at all shows they ran side by side; each comes back once, with
// its own status and its own output, in whatever order they end.
TEST_P(SeveralChildren, RunSideBySideAndEachComesBackOnceWithItsOwnOutput)
{
    // Built with the way of watching under test, so the fixture's runner stays idle.
    PosixProcessRunner runner(GetParam());
    FinishedLog log(runner);
    const QByteArray marker = pathIn(QStringLiteral("marker"));
    const int waiting = runner.start(writer, {"waitfile", marker});
    const int bulk = runner.start(writer, {"bulk", "300000"});
    // Creates the file the first child waits for. Run one after another, the first child would
    // never end and this one never start.
    const int touched = runner.start("/usr/bin/touch", {marker});
    EXPECT_EQ(runner.running(), 3);

    ASSERT_TRUE(waitFor([&] { return log.has(waiting) && log.has(bulk) && log.has(touched); }, 60000));
    // Anything given back twice would have been posted before this child's end.
    runToEnd(runner, writer, {"exit", "0"});
    // Three children and the extra one; a result given twice would make it five.
    EXPECT_EQ(log.tickets.size(), 4);
    for (const int ticket : {waiting, bulk, touched}) {
        EXPECT_EQ(log.count(ticket), 1) << ticket;
        EXPECT_TRUE(log.results[ticket].succeeded()) << ticket;
    }
    EXPECT_EQ(runner.running(), 0);
    EXPECT_EQ(log.results[waiting].output, QByteArray());
    ASSERT_EQ(log.results[bulk].output.size(), 300000);
    // Checks 301 samples instead of 300000 bytes. A step of 997 moves the expected value each
    // time, from 0 to 244 to 237, so output that is shifted or mixed with another child's shows.
    for (qsizetype i = 0; i < log.results[bulk].output.size(); i += 997)
        ASSERT_EQ(uchar(log.results[bulk].output[i]), uchar(i % 251)) << i;
    EXPECT_EQ(log.results[touched].output, QByteArray());
}

// Only the children named end; the one in between runs on to its own end.
TEST_P(SeveralChildren, StopEndsOnlyTheChildrenNamed)
{
    PosixProcessRunner runner(GetParam());
    FinishedLog log(runner);
    const QByteArray release = pathIn(QStringLiteral("release"));
    const int first = runner.start(writer, {"waitfile", release});
    const int second = runner.start(writer, {"waitfile", release});
    const int third = runner.start(writer, {"waitfile", release});
    // 4711 is not one of the three tickets kept here. A number that names no running child has to
    // be passed over without harm to the ones that do.
    runner.stop({first, third, 4711});

    ASSERT_TRUE(waitFor([&] { return log.has(first) && log.has(third); }));
    for (const int ticket : {first, third}) {
        const ProcessResult &result = log.results[ticket];
        EXPECT_TRUE(result.stopped) << ticket;
        EXPECT_EQ(result.outcome, ProcessResult::Outcome::Signaled) << ticket;
        // The request to end was enough, so no SIGKILL followed.
        EXPECT_EQ(result.signal, SIGTERM) << ticket;
        EXPECT_GE(result.stoppedAfterMs, 0) << ticket;
    }
    // Means something only now that both stopped children are back: had the second one been
    // stopped with them, it would be ending too.
    EXPECT_FALSE(log.has(second));
    EXPECT_EQ(runner.running(), 1);

    // Already given back: passed over.
    runner.stop({first});
    // Lets the second child end by itself. Its success shows that neither stop call reached it.
    touch(release);
    ASSERT_TRUE(waitFor([&] { return log.has(second); }));
    EXPECT_TRUE(log.results[second].succeeded());
    EXPECT_FALSE(log.results[second].stopped);
    EXPECT_EQ(log.tickets.size(), 3);
}

// Nothing stays stopped: a child started once the others are ended runs.
TEST_P(SeveralChildren, StopAllEndsEveryChildAndTheNextOneRuns)
{
    PosixProcessRunner runner(GetParam());
    FinishedLog log(runner);
    const QByteArray never = pathIn(QStringLiteral("never"));
    const int first = runner.start(writer, {"waitfile", never});
    const int second = runner.start(writer, {"waitfile", never});
    runner.stopAll();
    // Started at once, with no turn of the event loop in between, so the stopped children have not
    // been given back yet. The stop must not spill over to this one.
    const int after = runner.start(writer, {"exit", "0"});

    ASSERT_TRUE(waitFor([&] { return log.has(first) && log.has(second) && log.has(after); }));
    EXPECT_TRUE(log.results[first].stopped);
    EXPECT_TRUE(log.results[second].stopped);
    EXPECT_EQ(log.results[second].signal, SIGTERM);
    EXPECT_TRUE(log.results[after].succeeded());
    EXPECT_FALSE(log.results[after].stopped);
}

// Runs each SeveralChildren test twice, once for each way of watching.
INSTANTIATE_TEST_SUITE_P(PosixProcessRunner, SeveralChildren,
                         ::testing::Values(ExitWatch::Automatic, ExitWatch::Polling),
                         [](const auto &info) { return exitWatchName(info.param); });

// --- Children that will not end ------------------------------------------------

const QByteArray hangingCompiler = helper("hanging-compiler");

// A child of hanging-compiler, as the case in source's first word has it, once
// it is ready: its pid and, for "grandchild", the grandchild's.
struct Hanging {
    int ticket = 0;
    // The child's pid comes first and the grandchild's, if there is one, second; the tests index
    // by this order.
    QList<pid_t> pids;
};

class HangingChildTest : public PosixProcessRunnerTest {
public:
    // Starts the helper and returns only once it has reported itself ready. Without that wait a
    // stop could arrive before the child ignores SIGTERM, and it would die of the polite request
    // that the test means to see refused.
    Hanging startHanging(PosixProcessRunner &runner, const QByteArray &word)
    {
        // The helper reads its case from the source file's content; the name only keeps the files
        // of different cases apart.
        const QByteArray source = writeFile(QString::fromLatin1(word) + ".coffee", word + "\n", readWrite);
        Hanging hanging;
        hanging.ticket = runner.start(hangingCompiler, {"coffee", "-c", source});
        // Written by the helper next to the source. It is read as soon as it is found, so the pids
        // have to be in it by the time it exists.
        QFile ready(QFile::decodeName(source + ".running"));
        EXPECT_TRUE(waitFor([&] { return ready.exists(); }));
        EXPECT_TRUE(ready.open(QIODevice::ReadOnly));
        for (const QByteArray &line : ready.readAll().split('\n')) {
            // The file ends in a line break, which leaves an empty last piece: "12\n13\n" gives
            // two pids and nothing for the rest.
            if (!line.isEmpty())
                hanging.pids.append(pid_t(line.toInt()));
        }
        return hanging;
    }
};

// Gone, or a zombie only its new parent may reap.
bool isGone(pid_t pid)
{
    // Signal 0 is not delivered and only tests whether the pid exists. Another error, such as
    // EPERM, means that the process is there.
    if (::kill(pid, 0) != 0)
        return errno == ESRCH;
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    // The process vanished between the two calls, which also counts as gone.
    if (!stat.open(QIODevice::ReadOnly))
        return true;
    const QByteArray line = stat.readAll();
    // The state letter follows the name in parentheses. The name may contain blanks and
    // parentheses itself, so the last one counts: in "42 (a) b) Z 1" it is at 8, and 8 + 2 is the
    // position of the Z.
    return line.mid(line.lastIndexOf(')') + 2, 1) == "Z";
}

TEST_F(HangingChildTest, StopKillsAChildThatIgnoresTheRequestToEnd)
{
    FinishedLog log(runner_);
    const Hanging hanging = startHanging(runner_, "ignore-term");
    ASSERT_EQ(hanging.pids.size(), 1);
    runner_.stop({hanging.ticket});
    ASSERT_TRUE(waitFor([&] { return log.has(hanging.ticket); }));
    const ProcessResult &result = log.results[hanging.ticket];
    EXPECT_TRUE(result.stopped);
    EXPECT_EQ(result.outcome, ProcessResult::Outcome::Signaled);
    // The child ignored SIGTERM, so the runner had to go on to the signal that cannot be ignored.
    EXPECT_EQ(result.signal, SIGKILL);
    // What was written before the stop is still handed over.
    EXPECT_TRUE(result.output.startsWith("compiling ")) << result.output.toStdString();
}

TEST_F(HangingChildTest, StopEndsWhatTheChildStartedToo)
{
    FinishedLog log(runner_);
    const Hanging hanging = startHanging(runner_, "grandchild");
    ASSERT_EQ(hanging.pids.size(), 2);
    runner_.stop({hanging.ticket});
    ASSERT_TRUE(waitFor([&] { return log.has(hanging.ticket); }));
    EXPECT_TRUE(log.results[hanging.ticket].stopped);
    // Waited for separately: the grandchild is not this process's child, so the runner cannot reap
    // it, and it may linger after the child's result has come.
    EXPECT_TRUE(waitFor([&] { return isGone(hanging.pids[1]); }));
}

// The application is ending: shutDown returns once every child is gone,
// reaped, and tells no one of them; a start after it comes back not run.
TEST_F(HangingChildTest, ShutDownReapsAChildThatIgnoresTheRequestToEndAndTellsNoOne)
{
    FinishedLog log(runner_);
    const Hanging stubborn = startHanging(runner_, "ignore-term");
    const Hanging grandparent = startHanging(runner_, "grandchild");
    ASSERT_EQ(stubborn.pids.size(), 1);
    ASSERT_EQ(grandparent.pids.size(), 2);

    // Blocks without turning the event loop, so the checks right after it see what it left behind.
    runner_.shutDown();
    // Reaped by us: not even a zombie is left.
    EXPECT_EQ(::kill(stubborn.pids[0], 0), -1);
    // A zombie would still accept signal 0, so ESRCH proves that the child was reaped. errno has
    // to be read before any other call can change it.
    EXPECT_EQ(errno, ESRCH);
    EXPECT_EQ(::kill(grandparent.pids[0], 0), -1);
    EXPECT_EQ(runner_.running(), 0);

    const int late = runner_.start(writer, {"exit", "0"});
    // Whatever the children had left to say would have been posted before.
    ASSERT_TRUE(waitFor([&] { return log.has(late); }));
    // Only the late start is told of; the two children that were shut down leave no entry.
    EXPECT_EQ(log.tickets, QList<int>{late});
    EXPECT_EQ(log.results[late].outcome, ProcessResult::Outcome::NotStarted);
    // Not started and stopped at once: this sets a start refused because of quitting apart from a
    // program that cannot run.
    EXPECT_TRUE(log.results[late].stopped);
    EXPECT_EQ(log.results[late].startError.toStdString(), "could not be started: Torvane is quitting");
    EXPECT_TRUE(waitFor([&] { return isGone(grandparent.pids[1]); }));
}

TEST_F(HangingChildTest, ARunnerGoneLeavesNoChildAndTellsNoOne)
{
    int told = 0;
    // Outlives the runner, so that silence afterwards is due to the runner and not to a receiver
    // that has gone.
    QObject receiver;
    pid_t pid = 0;
    {
        // The inner block ends this runner's life while a child that ignores SIGTERM is still
        // running.
        PosixProcessRunner runner;
        QObject::connect(&runner, &ProcessRunner::finished, &receiver, [&] { ++told; });
        const Hanging hanging = startHanging(runner, "ignore-term");
        ASSERT_EQ(hanging.pids.size(), 1);
        pid = hanging.pids[0];
        // Leaves a failed start whose result is still waiting for the event loop when the runner
        // is destroyed; it must not be delivered afterwards.
        runner.start(pathIn("nothing"), {});
    }
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
    // Delivers whatever is still posted, so a late result would be counted before the check.
    QCoreApplication::processEvents();
    EXPECT_EQ(told, 0);
}

// --- Who is told ------------------------------------------------------------------

class RecordingObserver : public WaitObserver {
public:
    void waitStarted(const QByteArray &, const QList<QByteArray> &arguments) override
    {
        // The second argument tells the children apart, as it is the file waited for or the exit
        // status. value() gives an empty array where there is none, so a start with fewer
        // arguments does no harm.
        events.append("started " + arguments.value(1));
    }
    void waitEnded() override { events.append("ended"); }
    void progressChanged(const WaitProgress &progress) override
    {
        events.append(QStringLiteral("progress %1 %2/%3")
                          .arg(progress.subject)
                          .arg(progress.done)
                          .arg(progress.total)
                          .toUtf8());
    }

    QList<QByteArray> events;
};

// The observer shows the child that has run longest: it changes only when
// that one ends, and the end is told once none runs any more.
TEST_F(PosixProcessRunnerTest, TheObserverIsToldOfTheLongestRunningChild)
{
    RecordingObserver observer;
    // The runner outlives this local observer, so the pointer is taken back at the end of the
    // test.
    runner_.setWaitObserver(&observer);
    FinishedLog log(runner_);
    const QByteArray first = pathIn("first");
    const QByteArray second = pathIn("second");
    const int one = runner_.start(writer, {"waitfile", first});
    const int two = runner_.start(writer, {"waitfile", second});
    runner_.setProgress({QStringLiteral("a folder"), 1, 2});
    // The second start adds no event, because the first child has been running longer and stays
    // the one shown.
    EXPECT_EQ(observer.events, (QList<QByteArray>{"started " + first, "progress a folder 1/2"}));

    touch(first);
    ASSERT_TRUE(waitFor([&] { return log.has(one); }));
    // The display moves on to the second child with no "ended" between, as one child is still
    // running.
    EXPECT_EQ(observer.events.last(), "started " + second);
    touch(second);
    ASSERT_TRUE(waitFor([&] { return log.has(two); }));
    EXPECT_EQ(observer.events,
              (QList<QByteArray>{"started " + first, "progress a folder 1/2", "started " + second, "ended"}));

    // A start that fails is no child to show.
    runToEnd(runner_, pathIn("nothing"), {});
    // Still the four events from before: the failed start added neither a "started" nor an
    // "ended".
    EXPECT_EQ(observer.events.size(), 4);
    runner_.setWaitObserver(nullptr);
}

// A slot that starts the next child as one ends keeps the observer on: no
// end is told between the two.
TEST_F(PosixProcessRunnerTest, AChildStartedAsAnotherEndsIsNoGapForTheObserver)
{
    RecordingObserver observer;
    runner_.setWaitObserver(&observer);
    const QByteArray release = pathIn("release");
    // 0 means that the next child has not been started, which works because tickets are greater
    // than 0.
    int next = 0;
    std::optional<ProcessResult> nextResult;
    QObject::connect(&runner_, &ProcessRunner::finished, &runner_,
                     [&](int ticket, const ProcessResult &result) {
                         if (next == 0)
                             next = runner_.start(writer, {"exit", "0"});
                         else if (ticket == next)
                             nextResult = result;
                     });
    runner_.start(writer, {"waitfile", release});
    touch(release);
    ASSERT_TRUE(waitFor([&] { return nextResult.has_value(); }));
    // "started 0" shows the second child by its exit status argument. An "ended" before it would
    // mean that the observer was switched off between the two.
    EXPECT_EQ(observer.events, (QList<QByteArray>{"started " + release, "started 0", "ended"}));
    runner_.setWaitObserver(nullptr);
}

} // namespace
