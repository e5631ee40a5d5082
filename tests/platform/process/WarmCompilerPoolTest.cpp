#include "platform/process/WarmCompilerPool.h"
#include "platform/process/CompilerImages.h"
#include "platform/process/PosixProcessRunner.h"
#include "support/MissingTool.h"
#include "support/PinnedCoffeeScript.h"
#include "support/ProcessRunnerWait.h"
#include "support/Waiting.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The machine's CoffeeScript 2 or the pinned 1.x.
enum class Major { Two, One };

// A real project's source, from a package the registry ships with its
// CoffeeScript, at a pinned version, packed once into the build tree.
const QString sourcePackage = QStringLiteral("teacup@2.0.0");

const QByteArray literate = "# Notes\n\nSome prose, then code:\n\n    square = (x) -> x * x\n    "
                            "console.log square 3\n";
const QByteArray failing = "values = [1, 2\nbroken = ->\n  )\n";
const QByteArray small = "greet = (name) -> \"hello #{name}\"\n";

// Node names its own process in a warning: the only bytes that differ.
std::string withoutPid(const QByteArray &output)
{
    return QString::fromUtf8(output)
        .replace(QRegularExpression(QStringLiteral("\\(node:\\d+\\)")), QStringLiteral("(node:PID)"))
        .toStdString();
}

bool alive(qint64 pid)
{
    return ::kill(pid_t(pid), 0) == 0 || errno != ESRCH;
}

// A process's command line or environment from /proc, one entry per element.
QList<QByteArray> procEntries(qint64 pid, const char *what)
{
    QFile file(QStringLiteral("/proc/%1/%2").arg(pid).arg(QLatin1String(what)));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QList<QByteArray> entries = file.readAll().split('\0');
    if (!entries.isEmpty() && entries.back().isEmpty())
        entries.removeLast();
    return entries;
}

// The compiler's command line once it runs the driver rather than the fork
// it is started from.
QList<QByteArray> driverCommandLine(qint64 pid)
{
    QList<QByteArray> arguments;
    waitFor([&] {
        arguments = procEntries(pid, "cmdline");
        return arguments.contains("-e") || arguments.contains("--snapshot-blob");
    });
    return arguments;
}

// Whether the compiler with that pid was started to optimise, as one kept is.
bool optimises(qint64 pid)
{
    const QList<QByteArray> arguments = driverCommandLine(pid);
    return (arguments.contains("-e") || arguments.contains("--snapshot-blob")) &&
           !arguments.contains("for-one-scan");
}

bool startedFromImage(qint64 pid)
{
    return driverCommandLine(pid).value(1) == "--snapshot-blob";
}

// Every file below folder, by its path relative to it, with its bytes.
std::map<QString, QByteArray> contents(const QString &folder)
{
    std::map<QString, QByteArray> all;
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile file(it.next());
        if (file.open(QIODevice::ReadOnly))
            all[QDir(folder).relativeFilePath(file.fileName())] = file.readAll();
    }
    return all;
}

class WarmCompilerPoolTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        node_ = QFile::encodeName(QStandardPaths::findExecutable(QStringLiteral("node")));
        const QString coffee = QStandardPaths::findExecutable(QStringLiteral("coffee"));
        if (node_.isEmpty() || coffee.isEmpty())
            TORVANE_MISSING_TOOL() << "node and coffee must be installed";
        coffeeTwo_ = QFile::encodeName(coffee);
        ASSERT_TRUE(dir_.isValid());
        folder_ = QFileInfo(dir_.path()).canonicalFilePath();
        pool_.setLog([this](const QString &line) { log_.append(line); });
        // The compilers load the compiler themselves unless a test says otherwise.
        pool_.images().setEnabled(false);
    }

    void TearDown() override
    {
        if (cacheChanged_ && savedCache_.isNull())
            qunsetenv("XDG_CACHE_HOME");
        else if (cacheChanged_)
            qputenv("XDG_CACHE_HOME", savedCache_);
    }

    // Images and code caches go to folder from here on.
    void useCacheFolder(const QString &folder)
    {
        if (!cacheChanged_)
            savedCache_ = qgetenv("XDG_CACHE_HOME");
        cacheChanged_ = true;
        qputenv("XDG_CACHE_HOME", QFile::encodeName(folder));
    }

    // The start image for coffee in the cache folder, made where it is not
    // there yet as the pool makes one: once idle after a compiler loaded the
    // compiler itself. Empty when none could be made.
    QByteArray imageOf(const QByteArray &coffee)
    {
        WarmCompilerPool pool;
        const QByteArray there = pool.images().imageFor(WarmCompilerPool::identityOf(node_, coffee));
        if (!there.isEmpty())
            return there;
        std::optional<bool> made;
        QObject::connect(&pool.images(), &CompilerImages::made, &pool,
                         [&made](const QByteArray &, bool succeeded) { made = succeeded; });
        const QString source = write(QStringLiteral("image-made-with/small.coffee"), small);
        EXPECT_TRUE(compileWarm(pool, coffee, {"-c", QFile::encodeName(source)}, QFile::encodeName(folder_))
                        .succeeded());
        QDir(folder_ + QStringLiteral("/image-made-with")).removeRecursively();
        // At the lowest priority, on a machine that may be busy.
        EXPECT_TRUE(waitFor([&made] { return made.has_value(); }, 240000)) << "no image was made";
        EXPECT_TRUE(made.value_or(false)) << "the image could not be made";
        return pool.images().imageFor(WarmCompilerPool::identityOf(node_, coffee));
    }

    QByteArray coffeeOne()
    {
        QString why;
        const QString package = pinned::coffeeScriptPackage(why);
        if (package.isEmpty())
            ADD_FAILURE() << "CoffeeScript " << pinned::version.toStdString() << ": " << why.toStdString();
        return QFile::encodeName(package + QStringLiteral("/bin/coffee"));
    }

    QString write(const QString &name, const QByteArray &content)
    {
        const QString path = folder_ + QLatin1Char('/') + name;
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
        return path;
    }

    // The real project's main source, copied into the folder as name.
    QString realSource(const QString &name)
    {
        const QString cache = QStringLiteral(TORVANE_BINARY_DIR "/test-packages");
        const QString unpacked = cache + QStringLiteral("/teacup-2.0.0");
        if (!QFileInfo::exists(unpacked + QStringLiteral("/src/teacup.coffee"))) {
            QDir().mkpath(cache);
            // Tests run side by side: one packs, the others wait for it.
            const int lock = ::open(QFile::encodeName(cache + QStringLiteral("/.lock")).constData(),
                                    O_RDWR | O_CREAT | O_CLOEXEC, 0644);
            if (lock >= 0 && ::flock(lock, LOCK_EX) == 0 &&
                !QFileInfo::exists(unpacked + QStringLiteral("/src/teacup.coffee"))) {
                QTemporaryDir work(cache + QStringLiteral("/fetch-XXXXXX"));
                QProcess pack;
                pack.setWorkingDirectory(work.path());
                pack.start(QStringLiteral("npm"),
                           {QStringLiteral("pack"), QStringLiteral("--silent"), sourcePackage});
                QProcess tar;
                tar.setWorkingDirectory(work.path());
                if (pack.waitForFinished(300000) && pack.exitCode() == 0) {
                    tar.start(QStringLiteral("tar"),
                              {QStringLiteral("xzf"), QStringLiteral("teacup-2.0.0.tgz")});
                    if (tar.waitForFinished(60000) && tar.exitCode() == 0)
                        QDir().rename(work.filePath(QStringLiteral("package")), unpacked);
                }
            }
            if (lock >= 0)
                ::close(lock);
        }
        QFile source(unpacked + QStringLiteral("/src/teacup.coffee"));
        if (!source.open(QIODevice::ReadOnly)) {
            ADD_FAILURE() << "npm could not fetch " << sourcePackage.toStdString();
            return {};
        }
        return write(name, source.readAll());
    }

    ProcessResult compileWarm(const QByteArray &coffee, const QList<QByteArray> &options,
                              const QByteArray &workingFolder)
    {
        return compileWarm(pool_, coffee, options, workingFolder);
    }
    // The same in a pool other than the fixture's.
    ProcessResult compileWarm(WarmCompilerPool &pool, const QByteArray &coffee,
                              const QList<QByteArray> &options, const QByteArray &workingFolder)
    {
        StartedCompile compile;
        start(compile, pool, coffee, options, workingFolder);
        EXPECT_TRUE(waitFor([&] { return compile.result.has_value(); }, 60000))
            << "no end of the warm compile";
        return compile.result.value_or(ProcessResult{});
    }

    // A compile started in a pool, whose end is kept once it comes.
    struct StartedCompile {
        int ticket = 0;
        std::optional<ProcessResult> result;
        QObject context;
    };
    void start(StartedCompile &compile, WarmCompilerPool &pool, const QByteArray &coffee,
               const QList<QByteArray> &options, const QByteArray &workingFolder)
    {
        QObject::connect(&pool, &ProcessRunner::finished, &compile.context,
                         [&compile](int ended, const ProcessResult &given) {
                             if (ended == compile.ticket && !compile.result)
                                 compile.result = given;
                         });
        compile.ticket = pool.startCompile(node_, coffee, options, workingFolder);
    }

    void removeOutputs(const std::map<QString, QByteArray> &sources)
    {
        for (const auto &[name, bytes] : contents(folder_)) {
            if (!sources.count(name))
                QFile::remove(folder_ + QLatin1Char('/') + name);
        }
    }

    QByteArray node_;
    QByteArray coffeeTwo_;
    QTemporaryDir dir_;
    QString folder_;
    QStringList log_;
    WarmCompilerPool pool_;
    QByteArray savedCache_;
    bool cacheChanged_ = false;
};

// --- The same as a Node of its own, byte for byte ------------------------------

struct OptionCase {
    const char *name;
    QList<QByteArray> options;
    // Names of the sources, each a real one unless said otherwise.
    QStringList sources;
};

const OptionCase optionCases[] = {
    {"Plain", {}, {QStringLiteral("teacup.coffee")}},
    {"Bare", {"-b"}, {QStringLiteral("teacup.coffee")}},
    {"NoHeader", {"--no-header"}, {QStringLiteral("teacup.coffee")}},
    {"Map", {"-m"}, {QStringLiteral("teacup.coffee")}},
    {"InlineMap", {"-M"}, {QStringLiteral("teacup.coffee")}},
    {"OutputFolder", {"-m", "-o", "out/"}, {QStringLiteral("teacup.coffee")}},
    {"Literate", {}, {QStringLiteral("notes.litcoffee")}},
    {"Failing", {}, {QStringLiteral("broken.coffee")}},
    // The first file compiles, the second fails: what a run of several
    // leaves behind is what the cold run leaves, written or not.
    {"SeveralOneFailing", {"-b"}, {QStringLiteral("teacup.coffee"), QStringLiteral("broken.coffee")}},
    {"SeveralIntoNewFolders",
     {"-o", "built/deep/"},
     {QStringLiteral("teacup.coffee"), QStringLiteral("sub/small.coffee")}},
};

// How the compiler comes to be loaded: by the driver, or in a start image.
enum class Start { Loading, FromImage };

class WarmEquivalence : public WarmCompilerPoolTest,
                        public ::testing::WithParamInterface<std::tuple<Major, Start, OptionCase>> {};

TEST_P(WarmEquivalence, GivesWhatTheCommandLineGives)
{
    if (IsSkipped() || HasFatalFailure())
        return;
    const auto &[major, startFrom, optionCase] = GetParam();
    const QByteArray coffee = major == Major::Two ? coffeeTwo_ : coffeeOne();
    ASSERT_FALSE(coffee.isEmpty());
    if (startFrom == Start::FromImage) {
        // One image for each compiler, shared by the cases: the first to
        // find none makes it while the others wait.
        const QString shared = QStringLiteral(TORVANE_BINARY_DIR "/test-compiler-images");
        QDir().mkpath(shared);
        useCacheFolder(shared);
        const int lock =
            ::open(QFile::encodeName(shared + QStringLiteral("/.lock")).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(lock, 0);
        ASSERT_EQ(::flock(lock, LOCK_EX), 0);
        const QByteArray image = imageOf(coffee);
        ::close(lock);
        ASSERT_FALSE(image.isEmpty());
        pool_.images().setEnabled(true);
    }
    QList<QByteArray> options = optionCase.options;
    options.append("-c");
    for (const QString &name : optionCase.sources) {
        const QString path = name.endsWith(QStringLiteral(".litcoffee")) ? write(name, literate)
                             : name.startsWith(QStringLiteral("broken")) ? write(name, failing)
                             : name.startsWith(QStringLiteral("sub/"))   ? write(name, small)
                                                                         : realSource(name);
        ASSERT_FALSE(path.isEmpty());
        options.append(QFile::encodeName(path));
    }
    const std::map<QString, QByteArray> sources = contents(folder_);
    const QByteArray workingFolder = QFile::encodeName(folder_);

    PosixProcessRunner cold;
    const ProcessResult expected = runToEnd(cold, node_, QList<QByteArray>{coffee} + options, workingFolder);
    const std::map<QString, QByteArray> coldFiles = contents(folder_);
    removeOutputs(sources);
    QDir(folder_ + QStringLiteral("/out")).removeRecursively();
    QDir(folder_ + QStringLiteral("/built")).removeRecursively();

    // Twice: the first run starts the compiler, the second finds it loaded,
    // with the command's own state fresh.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "first run" : "warm run");
        const ProcessResult got = compileWarm(coffee, options, workingFolder);
        EXPECT_EQ(got.outcome, expected.outcome);
        EXPECT_EQ(got.exitStatus, expected.exitStatus);
        EXPECT_EQ(withoutPid(got.output), withoutPid(expected.output));
        EXPECT_EQ(contents(folder_), coldFiles);
        removeOutputs(sources);
    }
    EXPECT_EQ(pool_.warmProcessIds().size(), 1) << "the second run went to the same compiler";
    if (!pool_.warmProcessIds().isEmpty()) {
        EXPECT_EQ(startedFromImage(pool_.warmProcessIds().front()), startFrom == Start::FromImage);
    }
    EXPECT_TRUE(log_.isEmpty()) << log_.join(QLatin1Char('\n')).toStdString();
}

INSTANTIATE_TEST_SUITE_P(WarmCompilerPool, WarmEquivalence,
                         ::testing::Combine(::testing::Values(Major::Two, Major::One),
                                            ::testing::Values(Start::Loading, Start::FromImage),
                                            ::testing::ValuesIn(optionCases)),
                         [](const ::testing::TestParamInfo<std::tuple<Major, Start, OptionCase>> &info) {
                             return std::string(std::get<0>(info.param) == Major::Two ? "CoffeeScript2"
                                                                                      : "CoffeeScript1") +
                                    (std::get<1>(info.param) == Start::FromImage ? "FromImage" : "") +
                                    std::get<2>(info.param).name;
                         });

// --- Its life ------------------------------------------------------------------

// A compiler killed during a file has the file run again in a fresh one; one
// killed again leaves it to a Node of its own. Either way the file gets its
// own outcome, and nothing says the coffee cannot be kept loaded.
class KilledCompiler : public WarmCompilerPoolTest, public ::testing::WithParamInterface<int> {};

TEST_P(KilledCompiler, StillGivesTheFileItsOutcome)
{
    if (IsSkipped() || HasFatalFailure())
        return;
    const int kills = GetParam();
    const QByteArray source = QFile::encodeName(realSource(QStringLiteral("teacup.coffee")));
    const QByteArray folder = QFile::encodeName(folder_);
    ASSERT_TRUE(compileWarm(coffeeTwo_, {"-c", source}, folder).succeeded());
    QFile::remove(folder_ + QStringLiteral("/teacup.js"));
    ASSERT_EQ(pool_.warmProcessIds().size(), 1);

    StartedCompile compile;
    start(compile, pool_, coffeeTwo_, {"-c", source}, folder);
    // The request is on its way or being compiled: no answer can have been
    // read, since that needs the event loop. The fresh compiler is killed as
    // soon as it is there, long before it has loaded the compiler.
    QList<qint64> killed;
    for (int i = 0; i < kills; ++i) {
        ASSERT_TRUE(waitFor([&] {
            return !pool_.warmProcessIds().isEmpty() && !killed.contains(pool_.warmProcessIds().front());
        })) << "no compiler took the request again";
        killed.append(pool_.warmProcessIds().front());
        ::kill(pid_t(killed.last()), SIGKILL);
    }
    ASSERT_TRUE(waitFor([&] { return compile.result.has_value(); }, 60000));
    EXPECT_TRUE(compile.result->succeeded()) << compile.result->output.toStdString();
    EXPECT_FALSE(compile.result->stopped);
    EXPECT_TRUE(QFileInfo::exists(folder_ + QStringLiteral("/teacup.js")));
    for (const qint64 pid : pool_.warmProcessIds())
        EXPECT_FALSE(killed.contains(pid));
    EXPECT_EQ(pool_.warmProcessIds().size(), kills == 1 ? 1 : 0)
        << (kills == 1 ? "a fresh compiler took the request" : "the second time it ran cold");
    EXPECT_TRUE(log_.isEmpty()) << log_.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(compileWarm(coffeeTwo_, {"-c", source}, folder).succeeded());
    EXPECT_EQ(pool_.warmProcessIds().size(), 1) << "the next compile is warm again";
}

INSTANTIATE_TEST_SUITE_P(WarmCompilerPool, KilledCompiler, ::testing::Values(1, 2),
                         [](const ::testing::TestParamInfo<int> &info) {
                             return std::string(info.param == 1 ? "Once" : "Twice");
                         });

TEST_F(WarmCompilerPoolTest, AnotherCompilerGetsACompilerOfItsOwn)
{
    if (IsSkipped() || HasFatalFailure())
        return;
    const QByteArray one = coffeeOne();
    ASSERT_FALSE(one.isEmpty());
    const QString source = write(QStringLiteral("small.coffee"), small);
    const QByteArray folder = QFile::encodeName(folder_);
    const QList<QByteArray> options{"-c", QFile::encodeName(source)};
    for (const auto &[coffee, header] : {std::pair{coffeeTwo_, "Generated by CoffeeScript 2."},
                                         std::pair{one, "Generated by CoffeeScript 1.12.7"},
                                         std::pair{coffeeTwo_, "Generated by CoffeeScript 2."}}) {
        const QList<qint64> before = pool_.warmProcessIds();
        ASSERT_TRUE(compileWarm(coffee, options, folder).succeeded());
        QFile js(folder_ + QStringLiteral("/small.js"));
        ASSERT_TRUE(js.open(QIODevice::ReadOnly));
        EXPECT_TRUE(js.readAll().contains(header)) << header;
        // The idle compiler of the other one made way for it, and is gone.
        ASSERT_EQ(pool_.warmProcessIds().size(), 1);
        for (const qint64 pid : before)
            EXPECT_TRUE(waitFor([pid] { return !alive(pid); })) << "the other compiler is still there";
    }
}

TEST_F(WarmCompilerPoolTest, StopEndsTheCompilerHoldingTheTicket)
{
    if (IsSkipped() || HasFatalFailure())
        return;
    const QByteArray source = QFile::encodeName(realSource(QStringLiteral("teacup.coffee")));
    const QByteArray folder = QFile::encodeName(folder_);
    ASSERT_TRUE(compileWarm(coffeeTwo_, {"-c", source}, folder).succeeded());
    const qint64 pid = pool_.warmProcessIds().value(0);

    StartedCompile compile;
    start(compile, pool_, coffeeTwo_, {"-c", source}, folder);
    EXPECT_EQ(pool_.running(), 1);
    pool_.stop({compile.ticket});
    ASSERT_TRUE(waitFor([&] { return compile.result.has_value(); }));
    EXPECT_TRUE(compile.result->stopped);
    EXPECT_FALSE(compile.result->succeeded());
    EXPECT_EQ(pool_.running(), 0);
    EXPECT_TRUE(waitFor([pid] { return !alive(pid); }));
    EXPECT_TRUE(compileWarm(coffeeTwo_, {"-c", source}, folder).succeeded()) << "the slot starts again";
}

TEST_F(WarmCompilerPoolTest, ShutDownLeavesNoCompiler)
{
    if (IsSkipped() || HasFatalFailure())
        return;
    const QByteArray folder = QFile::encodeName(folder_);
    const QByteArray source = QFile::encodeName(write(QStringLiteral("small.coffee"), small));
    ASSERT_TRUE(compileWarm(coffeeTwo_, {"-c", source}, folder).succeeded());
    // Two busy: the one that is loaded, and one started just now.
    bool told = false;
    QObject::connect(&pool_, &ProcessRunner::finished, &pool_, [&] { told = true; });
    pool_.startCompile(node_, coffeeTwo_, {"-c", source}, folder);
    pool_.startCompile(node_, coffeeTwo_, {"-b", "-c", source}, folder);
    const QList<qint64> compilers = pool_.warmProcessIds();
    ASSERT_EQ(compilers.size(), 2);
    pool_.shutDown();
    for (const qint64 pid : compilers)
        EXPECT_FALSE(alive(pid)) << "compiler " << pid << " outlived the shut-down";
    EXPECT_TRUE(pool_.warmProcessIds().isEmpty());
    EXPECT_EQ(pool_.running(), 0);
    QCoreApplication::processEvents();
    EXPECT_FALSE(told);
    const ProcessResult after = compileWarm(coffeeTwo_, {"-c", source}, folder);
    EXPECT_EQ(after.outcome, ProcessResult::Outcome::NotStarted);
    EXPECT_TRUE(pool_.warmProcessIds().isEmpty());
}

// A coffee that is no CoffeeScript command runs as it always did. When its
// package takes the compiler's name, a driver is tried and the log says once
// that it is not kept loaded; a script that is plainly something else (a
// stand-in, a wrapper) is not even tried, and nothing is said.
struct OtherCoffeeCase {
    const char *name;
    const char *packageName; // none: no package around the script
    bool logged;
};

const OtherCoffeeCase otherCoffeeCases[] = {
    {"InAPackageNamedAsTheCompiler", "coffeescript", true},
    {"InAPackageNamedAsTheOldCompiler", "coffee-script", true},
    {"InAnotherPackage", "coffee-tools", false},
    {"AloneInABinFolder", nullptr, false},
};

class OtherCoffee : public WarmCompilerPoolTest, public ::testing::WithParamInterface<OtherCoffeeCase> {};

TEST_P(OtherCoffee, RunsColdWithTheSameOutcome)
{
    if (IsSkipped() || HasFatalFailure())
        return;
    const OtherCoffeeCase &c = GetParam();
    if (c.packageName)
        write(QStringLiteral("tool/package.json"), QByteArray("{\"name\": \"") + c.packageName + "\"}\n");
    const QByteArray other =
        QFile::encodeName(write(QStringLiteral("tool/bin/coffee"),
                                "console.log('not a compiler: ' + process.argv.slice(2).join(' '));\n"
                                "process.exitCode = 3;\n"));
    const QByteArray source = QFile::encodeName(write(QStringLiteral("small.coffee"), small));
    const QByteArray folder = QFile::encodeName(folder_);
    PosixProcessRunner cold;
    const ProcessResult expected = runToEnd(cold, node_, {other, "-c", source}, folder);
    ASSERT_EQ(expected.exitStatus, 3);
    for (int round = 0; round < 2; ++round) {
        const ProcessResult got = compileWarm(other, {"-c", source}, folder);
        EXPECT_EQ(got.outcome, expected.outcome);
        EXPECT_EQ(got.exitStatus, expected.exitStatus);
        EXPECT_EQ(got.output.toStdString(), expected.output.toStdString());
    }
    if (c.logged) {
        ASSERT_EQ(log_.size(), 1) << log_.join(QLatin1Char('\n')).toStdString();
        EXPECT_TRUE(log_.front().contains(QFile::decodeName(other))) << log_.front().toStdString();
    } else {
        EXPECT_TRUE(log_.isEmpty()) << log_.join(QLatin1Char('\n')).toStdString();
    }
    EXPECT_TRUE(pool_.warmProcessIds().isEmpty());
}

INSTANTIATE_TEST_SUITE_P(WarmCompilerPool, OtherCoffee, ::testing::ValuesIn(otherCoffeeCases),
                         [](const ::testing::TestParamInfo<OtherCoffeeCase> &info) {
                             return std::string(info.param.name);
                         });

// --- Its memory ----------------------------------------------------------------

// Compilers started ahead of the runs take them, and once idle for the limit
// all but one end; the one kept has been idle as long and still serves.
TEST_F(WarmCompilerPoolTest, ExtraCompilersEndWhenIdleAndTheOneKeptServes)
{
    if (IsSkipped() || HasFatalFailure())
        return;
    pool_.setIdleLimit(300);
    const QByteArray folder = QFile::encodeName(folder_);
    pool_.warmUp(node_, coffeeTwo_, 3);
    const QList<qint64> started = pool_.warmProcessIds();
    ASSERT_EQ(started.size(), 3);

    std::map<int, ProcessResult> results;
    QObject context;
    QObject::connect(&pool_, &ProcessRunner::finished, &context,
                     [&](int ended, const ProcessResult &given) { results[ended] = given; });
    std::vector<int> tickets;
    for (const QString &name :
         {QStringLiteral("a.coffee"), QStringLiteral("b.coffee"), QStringLiteral("c.coffee")})
        tickets.push_back(
            pool_.startCompile(node_, coffeeTwo_, {"-c", QFile::encodeName(write(name, small))}, folder));
    ASSERT_TRUE(waitFor([&] { return results.size() == tickets.size(); }, 60000));
    for (const int ticket : tickets)
        EXPECT_TRUE(results[ticket].succeeded()) << results[ticket].output.toStdString();
    for (const qint64 pid : pool_.warmProcessIds())
        EXPECT_TRUE(started.contains(pid)) << "a compiler was started beside those warmed up";

    ASSERT_TRUE(waitFor([&] { return pool_.warmProcessIds().size() == 1; }, 60000))
        << "the idle extras did not end";
    const qint64 kept = pool_.warmProcessIds().front();
    EXPECT_EQ(kept, started.front()) << "the one kept is not the first, which optimises";
    for (const qint64 pid : started) {
        if (pid != kept) {
            EXPECT_TRUE(waitFor([pid] { return !alive(pid); })) << "compiler " << pid << " is still there";
        }
    }
    EXPECT_TRUE(alive(kept));
    QFile::remove(folder_ + QStringLiteral("/a.js"));
    ASSERT_TRUE(
        compileWarm(coffeeTwo_, {"-c", QFile::encodeName(folder_ + QStringLiteral("/a.coffee"))}, folder)
            .succeeded());
    EXPECT_TRUE(QFileInfo::exists(folder_ + QStringLiteral("/a.js")));
    EXPECT_EQ(pool_.warmProcessIds(), QList<qint64>{kept}) << "the compile went to the one kept";
}

// The first compiler of a kind is the one kept and optimises; those started
// beside it for a scan do not. A lasting one that dies is followed by another
// lasting one. None of them is given a flag or the extra certificates, which
// Node would load at its start for nothing.
TEST_F(WarmCompilerPoolTest, OnlyTheCompilerKeptOptimises)
{
    if (IsSkipped() || HasFatalFailure())
        return;
    const QByteArray saved = qgetenv("NODE_EXTRA_CA_CERTS");
    qputenv("NODE_EXTRA_CA_CERTS", "/nonexistent/extra-certificates.pem");
    pool_.warmUp(node_, coffeeTwo_, 3);
    qputenv("NODE_EXTRA_CA_CERTS", saved);
    if (saved.isNull())
        qunsetenv("NODE_EXTRA_CA_CERTS");
    const QList<qint64> started = pool_.warmProcessIds();
    ASSERT_EQ(started.size(), 3);
    EXPECT_TRUE(optimises(started[0]));
    EXPECT_FALSE(optimises(started[1]));
    EXPECT_FALSE(optimises(started[2]));
    for (const qint64 pid : started) {
        // A V8 flag there would cost each start the code cache of Node's own modules.
        EXPECT_EQ(driverCommandLine(pid).value(1), "-e") << "compiler " << pid << " was given a flag";
        const QList<QByteArray> environment = procEntries(pid, "environ");
        EXPECT_FALSE(environment.isEmpty());
        EXPECT_FALSE(
            std::any_of(environment.begin(), environment.end(),
                        [](const QByteArray &entry) { return entry.startsWith("NODE_EXTRA_CA_CERTS="); }))
            << "compiler " << pid << " was given the extra certificates";
    }

    ::kill(pid_t(started[0]), SIGKILL);
    ASSERT_TRUE(waitFor([&] { return !pool_.warmProcessIds().contains(started[0]); }, 60000));
    pool_.warmUp(node_, coffeeTwo_, 3);
    const QList<qint64> now = pool_.warmProcessIds();
    ASSERT_EQ(now.size(), 3);
    EXPECT_EQ(std::count_if(now.begin(), now.end(), optimises), 1) << "no lasting compiler took its place";
    EXPECT_TRUE(compileWarm(coffeeTwo_, {"-c", QFile::encodeName(write(QStringLiteral("a.coffee"), small))},
                            QFile::encodeName(folder_))
                    .succeeded());
}

// --- Its code cache ------------------------------------------------------------

// Whatever the cache folder holds, the compile gives what it gives without
// one, and a cache that could not be used is written anew.
enum class CacheState { Written, Damaged, ForeignWithItsHash };

class CodeCache : public WarmCompilerPoolTest, public ::testing::WithParamInterface<CacheState> {
protected:
    void SetUp() override
    {
        WarmCompilerPoolTest::SetUp();
        useCacheFolder(folder_ + QStringLiteral("/cache"));
    }

    // The entries, without the mark of the last tidy.
    std::map<QString, QByteArray> cached()
    {
        std::map<QString, QByteArray> entries = contents(cacheFolder());
        entries.erase(QStringLiteral("last-tidied"));
        return entries;
    }
    QString cacheFolder() const { return folder_ + QStringLiteral("/cache/torvane/compiler-code"); }

    // Every file of the cache there whole, each under the hash of its bytes,
    // and none of them as stale had it.
    bool cacheWhole(const std::map<QString, QByteArray> &stale)
    {
        const std::map<QString, QByteArray> files = cached();
        return !files.empty() && std::all_of(files.begin(), files.end(), [&stale](const auto &file) {
            const auto old = stale.find(file.first);
            return file.first.endsWith(QStringLiteral(".bin")) && file.second.size() > 32 &&
                   QCryptographicHash::hash(file.second.mid(32), QCryptographicHash::Sha256) ==
                       file.second.left(32) &&
                   (old == stale.end() || old->second != file.second);
        });
    }

    // The source's output from a pool of its own, its compiler ended once it
    // has written the cache anew where stale says what must not stay.
    QByteArray compileAfresh(const QByteArray &source, const std::map<QString, QByteArray> &stale = {})
    {
        WarmCompilerPool pool;
        const ProcessResult result =
            compileWarm(pool, coffeeTwo_, {"-c", "-o", "out/", source}, QFile::encodeName(folder_));
        EXPECT_TRUE(result.succeeded()) << result.output.toStdString();
        EXPECT_EQ(pool.warmProcessIds().size(), 1) << "it did not run warm";
        // The driver writes what it could not use before it answers.
        EXPECT_TRUE(cacheWhole(stale)) << "the cache was not written anew, whole";
        QFile js(folder_ + QStringLiteral("/out/teacup.js"));
        const QByteArray output = js.open(QIODevice::ReadOnly) ? js.readAll() : QByteArray();
        js.remove();
        return output;
    }
};

TEST_P(CodeCache, NeverChangesTheOutput)
{
    if (IsSkipped() || HasFatalFailure())
        return;
    const QByteArray source = QFile::encodeName(realSource(QStringLiteral("teacup.coffee")));
    const QByteArray without = compileAfresh(source);
    ASSERT_FALSE(without.isEmpty());
    const std::map<QString, QByteArray> written = cached();
    ASSERT_FALSE(written.empty()) << "the first compiler wrote no cache";

    for (const auto &[name, bytes] : written) {
        QByteArray laid = bytes;
        if (GetParam() == CacheState::Damaged) {
            for (qsizetype i = 40; i < laid.size(); i += 97)
                laid[i] = char(laid[i] ^ 0x5a);
        } else if (GetParam() == CacheState::ForeignWithItsHash) {
            const QByteArray payload = QByteArray(laid.size() - 32, 'x');
            laid = QCryptographicHash::hash(payload, QCryptographicHash::Sha256) + payload;
        }
        QFile file(cacheFolder() + QLatin1Char('/') + name);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(laid);
    }
    const bool unusable = GetParam() != CacheState::Written;
    EXPECT_EQ(compileAfresh(source, unusable ? cached() : std::map<QString, QByteArray>{}), without);
}

INSTANTIATE_TEST_SUITE_P(WarmCompilerPool, CodeCache,
                         ::testing::Values(CacheState::Written, CacheState::Damaged,
                                           CacheState::ForeignWithItsHash),
                         [](const ::testing::TestParamInfo<CacheState> &info) {
                             switch (info.param) {
                             case CacheState::Written:
                                 return std::string("Written");
                             case CacheState::Damaged:
                                 return std::string("Damaged");
                             case CacheState::ForeignWithItsHash:
                                 break;
                             }
                             return std::string("ForeignWithItsHash");
                         });

// Entries no compiler has used for a month go, and half-written ones left a
// day ago, at most once a day; those in use are dated anew and stay.
class CodeCacheTidy : public CodeCache {
protected:
    static bool setAge(const QString &file, int days)
    {
        const std::time_t when = std::time(nullptr) - std::time_t(days) * 24 * 3600;
        const timespec times[2] = {{when, 0}, {when, 0}};
        return ::utimensat(AT_FDCWD, QFile::encodeName(file).constData(), times, 0) == 0;
    }
    QString entry(const QString &name) const { return cacheFolder() + QLatin1Char('/') + name; }
    bool make(const QString &name, int days)
    {
        QFile file(entry(name));
        return file.open(QIODevice::WriteOnly) && file.write("left by another compiler") > 0 &&
               (file.close(), setAge(entry(name), days));
    }
    void compile()
    {
        const QByteArray source = QFile::encodeName(realSource(QStringLiteral("teacup.coffee")));
        WarmCompilerPool pool;
        // The tidy follows the first answer: the compiler takes the second
        // request once it is over.
        for (int i = 0; i < 2; ++i) {
            const ProcessResult result =
                compileWarm(pool, coffeeTwo_, {"-c", "-o", "out/", source}, QFile::encodeName(folder_));
            EXPECT_TRUE(result.succeeded()) << result.output.toStdString();
        }
        EXPECT_EQ(pool.warmProcessIds().size(), 1) << "the two compiles did not go to one compiler";
    }
};

TEST_F(CodeCacheTidy, RemovesWhatNoCompilerUsedForAMonthOnceADay)
{
    if (IsSkipped() || HasFatalFailure())
        return;
    compile();
    const std::map<QString, QByteArray> used = cached();
    ASSERT_FALSE(used.empty());
    ASSERT_TRUE(QFileInfo::exists(entry(QStringLiteral("last-tidied"))));
    for (const auto &entryUsed : used)
        ASSERT_TRUE(setAge(entry(entryUsed.first), 40));

    // Tidied today already: nothing goes.
    ASSERT_TRUE(make(QStringLiteral("old.bin"), 40));
    compile();
    EXPECT_TRUE(QFileInfo::exists(entry(QStringLiteral("old.bin"))));

    ASSERT_TRUE(setAge(entry(QStringLiteral("last-tidied")), 2));
    ASSERT_TRUE(make(QStringLiteral("recent.bin"), 29));
    ASSERT_TRUE(make(QStringLiteral("x.bin.123.tmp"), 2));
    ASSERT_TRUE(make(QStringLiteral("y.bin.456.tmp"), 0));
    ASSERT_TRUE(make(QStringLiteral("not-ours"), 400));
    compile();
    const std::map<QString, QByteArray> after = cached();
    for (const auto &entryUsed : used)
        EXPECT_TRUE(after.count(entryUsed.first))
            << "an entry in use went: " << entryUsed.first.toStdString();
    for (const char *gone : {"old.bin", "x.bin.123.tmp"})
        EXPECT_FALSE(after.count(QLatin1String(gone))) << gone;
    for (const char *kept : {"recent.bin", "y.bin.456.tmp", "not-ours"})
        EXPECT_TRUE(after.count(QLatin1String(kept))) << kept;
    EXPECT_LT(
        QFileInfo(entry(QStringLiteral("last-tidied"))).lastModified().secsTo(QDateTime::currentDateTime()),
        3600);
}

// --- Its start image -------------------------------------------------------------

class StartImage : public WarmCompilerPoolTest {
protected:
    void SetUp() override
    {
        WarmCompilerPoolTest::SetUp();
        useCacheFolder(folder_ + QStringLiteral("/cache"));
    }

    // The source compiled in a pool of its own with images on; the .js it
    // wrote, and whether its compiler started from an image.
    std::pair<QByteArray, bool> compileInNewPool(const QByteArray &coffee)
    {
        WarmCompilerPool pool;
        pool.setLog([this](const QString &line) { log_.append(line); });
        return compileIn(pool, coffee);
    }
    // The same in a pool the caller keeps.
    std::pair<QByteArray, bool> compileIn(WarmCompilerPool &pool, const QByteArray &coffee)
    {
        const QString source = write(QStringLiteral("small.coffee"), small);
        const ProcessResult result =
            compileWarm(pool, coffee, {"-c", QFile::encodeName(source)}, QFile::encodeName(folder_));
        EXPECT_TRUE(result.succeeded()) << result.output.toStdString();
        const bool fromImage = !pool.warmProcessIds().isEmpty() && startedFromImage(pool.warmProcessIds().front());
        QFile js(folder_ + QStringLiteral("/small.js"));
        const QByteArray output = js.open(QIODevice::ReadOnly) ? js.readAll() : QByteArray();
        js.remove();
        return {output, fromImage};
    }
};

// A compiler edited after its image was made is compiled with as it is now:
// the driver finds its files changed, loads it afresh, and the image is made
// again.
TEST_F(StartImage, HoldsNoCompilerChangedSince)
{
    if (IsSkipped() || HasFatalFailure())
        return;
    const QByteArray installed = coffeeOne();
    ASSERT_FALSE(installed.isEmpty());
    // A copy of the package of its own, to edit.
    const QString package = QFileInfo(QFile::decodeName(installed)).absolutePath() + QStringLiteral("/..");
    const QString copy = folder_ + QStringLiteral("/compiler");
    QDirIterator it(package, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString file = it.next();
        const QString target = copy + QLatin1Char('/') + QDir(package).relativeFilePath(file);
        QDir().mkpath(QFileInfo(target).path());
        ASSERT_TRUE(QFile::copy(file, target)) << target.toStdString();
    }
    const QByteArray coffee = QFile::encodeName(copy + QStringLiteral("/bin/coffee"));
    ASSERT_TRUE(QFile::setPermissions(QFile::decodeName(coffee), QFile::permissions(QFile::decodeName(installed))));
    const QByteArray image = imageOf(coffee);
    ASSERT_FALSE(image.isEmpty());
    const auto [before, fromImage] = compileInNewPool(coffee);
    EXPECT_TRUE(before.contains("Generated by CoffeeScript 1.12.7\n")) << before.toStdString();
    EXPECT_TRUE(fromImage);

    QFile lib(copy + QStringLiteral("/lib/coffee-script/coffee-script.js"));
    ASSERT_TRUE(lib.open(QIODevice::ReadWrite));
    QByteArray text = lib.readAll();
    ASSERT_TRUE(text.contains("\"Generated by CoffeeScript \""));
    text.replace("\"Generated by CoffeeScript \"", "\"Generated by an edited CoffeeScript \"");
    lib.seek(0);
    lib.write(text);
    lib.close();

    {
        WarmCompilerPool pool;
        pool.setLog([this](const QString &line) { log_.append(line); });
        std::optional<bool> made;
        QObject::connect(&pool.images(), &CompilerImages::made, &pool,
                         [&made](const QByteArray &, bool succeeded) { made = succeeded; });
        EXPECT_TRUE(compileIn(pool, coffee).first.contains("Generated by an edited CoffeeScript 1.12.7\n"))
            << "the image's compiler was used";
        ASSERT_TRUE(waitFor([&made] { return made.has_value(); }, 240000)) << "the image was not made again";
        EXPECT_TRUE(*made);
    }
    const auto [after, fromNewImage] = compileInNewPool(coffee);
    EXPECT_TRUE(after.contains("Generated by an edited CoffeeScript 1.12.7\n")) << after.toStdString();
    EXPECT_TRUE(fromNewImage);
    EXPECT_TRUE(log_.isEmpty()) << log_.join(QLatin1Char('\n')).toStdString();
}

// An image Node cannot start from (damaged, cut short, or another file
// altogether) costs the compile nothing but a second start: the request is
// served all the same, nothing is said, and the image is removed and not made
// again by that pool.
enum class Damage { Garbage, CutShort, BitsFlipped };

class UnusableImage : public StartImage, public ::testing::WithParamInterface<Damage> {};

TEST_P(UnusableImage, IsRemovedAndTheCompileServedAllTheSame)
{
    if (IsSkipped() || HasFatalFailure())
        return;
    const QByteArray image = imageOf(coffeeTwo_);
    ASSERT_FALSE(image.isEmpty());
    const auto [expected, fromImage] = compileInNewPool(coffeeTwo_);
    ASSERT_TRUE(fromImage);
    QFile file(QFile::decodeName(image));
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    QByteArray bytes = file.readAll();
    if (GetParam() == Damage::Garbage) {
        bytes = QByteArray(4096, 'x');
    } else if (GetParam() == Damage::CutShort) {
        bytes.truncate(bytes.size() / 2);
    } else {
        for (qsizetype i = 100000; i < bytes.size(); i += 50000)
            bytes[i] = char(bytes[i] ^ 0x55);
    }
    file.resize(0);
    file.write(bytes);
    file.close();

    WarmCompilerPool pool;
    pool.setLog([this](const QString &line) { log_.append(line); });
    const auto [output, fromDamagedImage] = compileIn(pool, coffeeTwo_);
    EXPECT_EQ(output, expected);
    ASSERT_EQ(pool.warmProcessIds().size(), 1);
    EXPECT_FALSE(fromDamagedImage);
    EXPECT_FALSE(QFileInfo::exists(QFile::decodeName(image)));
    QCoreApplication::processEvents();
    EXPECT_EQ(pool.images().makerId(), 0) << "an image Node refused is made again at once";
    EXPECT_TRUE(log_.isEmpty()) << log_.join(QLatin1Char('\n')).toStdString();
}

INSTANTIATE_TEST_SUITE_P(WarmCompilerPool, UnusableImage,
                         ::testing::Values(Damage::Garbage, Damage::CutShort, Damage::BitsFlipped),
                         [](const ::testing::TestParamInfo<Damage> &info) {
                             switch (info.param) {
                             case Damage::Garbage:
                                 return std::string("Garbage");
                             case Damage::CutShort:
                                 return std::string("CutShort");
                             case Damage::BitsFlipped:
                                 break;
                             }
                             return std::string("BitsFlipped");
                         });

// An image being made when the pool shuts down goes with it, half-made file
// and all; the next pool makes it.
TEST_F(StartImage, ShutDownEndsTheImageBeingMade)
{
    if (IsSkipped() || HasFatalFailure())
        return;
    pool_.images().setEnabled(true);
    const QString source = write(QStringLiteral("small.coffee"), small);
    ASSERT_TRUE(compileWarm(coffeeTwo_, {"-c", QFile::encodeName(source)}, QFile::encodeName(folder_)).succeeded());
    const qint64 maker = pool_.images().makerId();
    ASSERT_GT(maker, 0) << "the idle pool is not making an image";
    pool_.shutDown();
    EXPECT_FALSE(alive(maker)) << "the image maker outlived the shut-down";
    const QDir images(folder_ + QStringLiteral("/cache/torvane/compiler-images"));
    EXPECT_TRUE(images.entryList({QStringLiteral("*.image"), QStringLiteral("*.tmp")}, QDir::Files).isEmpty())
        << images.entryList(QDir::Files).join(QLatin1Char(' ')).toStdString();
    EXPECT_FALSE(imageOf(coffeeTwo_).isEmpty());
}

// Making an image tidies the folder: images no compiler started from for a
// month go, with half-made ones a day old and drivers of other versions a
// month old; the rest stays.
TEST_F(StartImage, MakingOneRemovesWhatNoCompilerUsedForAMonth)
{
    if (IsSkipped() || HasFatalFailure())
        return;
    const QString folder = folder_ + QStringLiteral("/cache/torvane/compiler-images");
    ASSERT_TRUE(QDir().mkpath(folder));
    const auto make = [&folder](const char *name, int days) {
        const QByteArray path = QFile::encodeName(folder + QLatin1Char('/') + QLatin1String(name));
        QFile file(QFile::decodeName(path));
        const std::time_t when = std::time(nullptr) - std::time_t(days) * 24 * 3600;
        const timespec times[2] = {{when, 0}, {when, 0}};
        return file.open(QIODevice::WriteOnly) && file.write("left by another Torvane") > 0 &&
               (file.close(), ::utimensat(AT_FDCWD, path.constData(), times, 0) == 0);
    };
    const std::map<QString, int> laid{{QStringLiteral("old.image"), 40},
                                      {QStringLiteral("recent.image"), 29},
                                      {QStringLiteral("old.image.123.tmp"), 2},
                                      {QStringLiteral("new.image.456.tmp"), 0},
                                      {QStringLiteral("driver-0123456789abcdef.js"), 40},
                                      {QStringLiteral("driver-0123456789abcde0.js"), 3},
                                      {QStringLiteral("not-ours"), 400}};
    for (const auto &[name, days] : laid)
        ASSERT_TRUE(make(name.toUtf8().constData(), days)) << name.toStdString();
    const QByteArray image = imageOf(coffeeTwo_);
    ASSERT_FALSE(image.isEmpty());
    EXPECT_TRUE(QFileInfo::exists(QFile::decodeName(image)));
    QStringList left = QDir(folder).entryList(QDir::Files);
    left.removeIf([&laid](const QString &name) { return !laid.count(name); });
    EXPECT_EQ(left.join(QLatin1Char(' ')).toStdString(),
              "driver-0123456789abcde0.js new.image.456.tmp not-ours recent.image");
}

} // namespace
