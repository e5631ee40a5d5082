/*
 * Checks which CoffeeScript compiler a folder is compiled with. The first tests lay out small
 * make-believe packages and look at how one is found in node_modules or recognised from the path
 * of a script. The tests on ProjectCompilerRealTest compile a project with real compilers through
 * a Watcher and read the first line of the JavaScript to see which version ran. There
 * FolderCompilers puts its question to a recorder, which does not reply; a test calls answer()
 * itself, and the next compile follows that answer.
 */
#include "compile/ProjectCompiler.h"

#include "compile/Watcher.h"
#include "report/LogSink.h"
#include "report/ReportFanOut.h"
#include "support/CompileWait.h"
#include "support/MissingTool.h"
#include "support/PinnedCoffeeScript.h"
#include "support/QtPrinters.h"
#include "support/RealCompiler.h"
#include "support/TestServices.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QUrl>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <ostream>

namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;
using ::testing::StartsWith;

// An ASSERT in a helper leaves only the helper: the test is marked as failed but carries on after
// the call.
void writeFile(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
    file.write(content);
}

// A missing file and an empty one both give an empty array, which then fails the checks on the
// first line of the output.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// What a folder holds at its root, and which compiler is its own.
struct FolderCase {
    const char *name;
    // relative path -> content; "" content with a trailing "/" makes a folder.
    std::vector<std::pair<const char *, const char *>> files;
    // The package found, "name version", or "" for none.
    const char *found;
};

// Lets GoogleTest print a failing case by its name.
std::ostream &operator<<(std::ostream &out, const FolderCase &c)
{
    return out << c.name;
}

class ProjectCompilerFolderTest : public ::testing::TestWithParam<FolderCase> {};

TEST_P(ProjectCompilerFolderTest, FindsTheFoldersOwnCompiler)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    for (const auto &[path, content] : GetParam().files) {
        // Needed for ScriptIsAFolder, where something named coffee exists but is no file.
        if (QByteArray(path).endsWith('/'))
            QDir().mkpath(folder.filePath(QString::fromUtf8(path)));
        else
            writeFile(folder.filePath(QString::fromUtf8(path)), content);
    }
    const std::optional<ProjectCompiler::Package> own =
        ProjectCompiler::inFolder(QFile::encodeName(folder.path()));
    // No package becomes the empty string, so one comparison covers the cases that find something
    // and those that must not.
    const QString found = own ? own->name + QLatin1Char(' ') + own->version : QString();
    EXPECT_EQ(found, QString::fromUtf8(GetParam().found));
    if (own) {
        // The path starts with the folder as it was passed in. Its middle part is the package's
        // name, so the legacy package gives "/node_modules/coffee-script/bin/coffee".
        EXPECT_EQ(own->script,
                  QFile::encodeName(folder.path()) + "/node_modules/" + own->name.toUtf8() + "/bin/coffee");
    }
}

// Only a first line, with no compiler behind it. The version a case expects comes from
// package.json.
constexpr const char *script = "#!/usr/bin/env node\n";

// BothTheCurrentFirst writes the legacy package first, so the order on disk does not decide. The
// name inside package.json has to agree with the folder, which is why a "left-pad" under
// coffeescript is not taken. OnlyDeeperDown shows that just the node_modules directly in the
// folder counts.
INSTANTIATE_TEST_SUITE_P(
    Folders, ProjectCompilerFolderTest,
    ::testing::Values(
        FolderCase{
            "Current",
            {{"node_modules/coffeescript/bin/coffee", script},
             {"node_modules/coffeescript/package.json", R"({"name": "coffeescript", "version": "2.5.1"})"}},
            "coffeescript 2.5.1"},
        FolderCase{"Legacy",
                   {{"node_modules/coffee-script/bin/coffee", script},
                    {"node_modules/coffee-script/package.json",
                     R"({"name": "coffee-script", "version": "1.12.7"})"}},
                   "coffee-script 1.12.7"},
        FolderCase{
            "BothTheCurrentFirst",
            {{"node_modules/coffee-script/bin/coffee", script},
             {"node_modules/coffee-script/package.json", R"({"name": "coffee-script", "version": "1.12.7"})"},
             {"node_modules/coffeescript/bin/coffee", script},
             {"node_modules/coffeescript/package.json", R"({"name": "coffeescript", "version": "2.7.0"})"}},
            "coffeescript 2.7.0"},
        FolderCase{"NoModules", {{"src/a.coffee", "a = 1\n"}}, ""},
        FolderCase{
            "PackageWithoutItsScript",
            {{"node_modules/coffeescript/package.json", R"({"name": "coffeescript", "version": "2.7.0"})"}},
            ""},
        FolderCase{
            "ScriptIsAFolder",
            {{"node_modules/coffeescript/bin/coffee/", ""},
             {"node_modules/coffeescript/package.json", R"({"name": "coffeescript", "version": "2.7.0"})"}},
            ""},
        FolderCase{
            "AnotherPackageUnderTheName",
            {{"node_modules/coffeescript/bin/coffee", script},
             {"node_modules/coffeescript/package.json", R"({"name": "left-pad", "version": "1.0.0"})"}},
            ""},
        FolderCase{"NoPackageFile", {{"node_modules/coffeescript/bin/coffee", script}}, ""},
        FolderCase{"PackageFileNotJson",
                   {{"node_modules/coffeescript/bin/coffee", script},
                    {"node_modules/coffeescript/package.json", "<<<<<<< HEAD\n"}},
                   ""},
        FolderCase{"OnlyDeeperDown",
                   {{"lib/node_modules/coffeescript/bin/coffee", script},
                    {"lib/node_modules/coffeescript/package.json",
                     R"({"name": "coffeescript", "version": "2.7.0"})"}},
                   ""}),
    [](const ::testing::TestParamInfo<FolderCase> &info) { return std::string(info.param.name); });

// A "coffee" path that is a link to bin/coffee of the package is the
// compiler, as Debian's /usr/bin/coffee is; any other file is not.
TEST(ProjectCompilerScriptTest, TellsTheCompilerFromAnotherFile)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    // Not under node_modules, so the script has to be recognised from the package around it.
    const QString package = folder.filePath(QStringLiteral("share/coffeescript"));
    writeFile(package + QStringLiteral("/bin/coffee"), script);
    writeFile(package + QStringLiteral("/package.json"), R"({"name": "coffeescript", "version": "2.7.0"})");
    writeFile(folder.filePath(QStringLiteral("hostname")), "vm\n");
    QDir().mkpath(folder.filePath(QStringLiteral("bin")));
    ASSERT_TRUE(
        QFile::link(package + QStringLiteral("/bin/coffee"), folder.filePath(QStringLiteral("bin/coffee"))));

    // There is no package.json near the link itself; 2.7.0 can only come from following the link
    // to its target.
    const std::optional<ProjectCompiler::Package> linked =
        ProjectCompiler::ofScript(QFile::encodeName(folder.filePath(QStringLiteral("bin/coffee"))));
    ASSERT_TRUE(linked);
    EXPECT_EQ(ProjectCompiler::shown(*linked), QStringLiteral("CoffeeScript 2.7.0"));
    EXPECT_FALSE(ProjectCompiler::ofScript(QFile::encodeName(folder.filePath(QStringLiteral("hostname")))));
    // Lying inside the package is not enough: only its bin/coffee is the compiler.
    EXPECT_FALSE(ProjectCompiler::ofScript(QFile::encodeName(package + QStringLiteral("/package.json"))));
    EXPECT_FALSE(ProjectCompiler::ofScript(QFile::encodeName(folder.filePath(QStringLiteral("missing")))));
}

TEST(ProjectCompilerScriptTest, CompilesInAnEmptyFolderOfItsOwn)
{
    const QByteArray folder = ProjectCompiler::workingFolder();
    ASSERT_TRUE(folder.startsWith('/'));
    // The installed script prefers a copy of its package found under the working folder, so a
    // node_modules here could change which version compiles.
    EXPECT_FALSE(QFileInfo::exists(QFile::decodeName(folder) + QStringLiteral("/node_modules")));
    EXPECT_EQ(ProjectCompiler::workingFolder(), folder) << "the same folder for every compile";
}

// Stores what was asked and gives no answer, so a test decides when, or whether, the answer comes.
class RecordingQuestion : public FolderCompilers::Question {
public:
    void askToRunOwnCompiler(const QString &folder, const QString &package, const QString &version) override
    {
        // One string for each question, such as "/tmp/x coffee-script 1.12.7", to be compared as a
        // whole.
        asked.append(QStringList{folder, package, version}.join(QLatin1Char(' ')));
    }
    QStringList asked;
};

// Keeps the text of each line and drops its kind and location.
class RecordingLog : public LogSink {
public:
    void writeText(const QString &text, LogKind, const std::optional<SourceLocation> &) override
    {
        lines.append(text);
    }
    QStringList lines;
};

// A project that pins CoffeeScript 1.12.7 in its node_modules, compiled with
// the real compilers: the installed one by default, its own once trusted.
class ProjectCompilerRealTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(project_.isValid());
        // The temporary folder may be reached through a link. The resolved path is the one the
        // question and the stored list of trusted folders are compared with.
        projectPath_ = QFileInfo(project_.path()).canonicalFilePath();
        if (!tools_.useRealCompiler())
            TORVANE_MISSING_TOOL() << "node and coffee must be installed";
        // The project's own 1.12.7 has to be in place before the first compile, which is when the
        // folder is looked at.
        TORVANE_REQUIRE_PINNED_COMPILER(projectPath_);
        writeFile(projectPath_ + QStringLiteral("/src/app.coffee"), "square = (x) -> x * x\n");
        tools_.reports().setLog(&log_);
        // Set before anything is compiled, since the question comes up during the first compile.
        compilers().setQuestion(&question_);
    }
    // question_ is declared after tools_ and so is destroyed before it; without this the services
    // would be left with a pointer to an object that is gone.
    void TearDown() override { compilers().setQuestion(nullptr); }

    FolderCompilers &compilers() { return *tools_.services().compilers; }
    // The output lies next to its source, because the project has no options file that maps it
    // elsewhere.
    QByteArray output() { return readFile(projectPath_ + QStringLiteral("/src/app.js")); }
    // Compiles the project once before it returns, so output() can be read straight after it.
    std::unique_ptr<Watcher> record()
    {
        return compiledRecord(QUrl::fromLocalFile(projectPath_), tools_.services());
    }

    QTemporaryDir project_;
    QString projectPath_;
    TestServices tools_;
    RecordingQuestion question_;
    RecordingLog log_;
};

TEST_F(ProjectCompilerRealTest, UntrustedCompilesWithTheDefaultAndAsksOnce)
{
    std::unique_ptr<Watcher> watcher = record();
    // Only the major version is checked, as the installed compiler may be any 2.x. The project's
    // own would say 1.12.7.
    EXPECT_THAT(output().constData(), StartsWith("// Generated by CoffeeScript 2."));
    ASSERT_THAT(question_.asked, SizeIs(1));
    EXPECT_EQ(question_.asked.first(), projectPath_ + QStringLiteral(" coffee-script 1.12.7"));
    // Until the project is trusted, the description names both: the compiler in use and the one
    // that was left aside.
    EXPECT_THAT(watcher->compilerDescription().toStdString(),
                AllOf(StartsWith("CoffeeScript 2."), HasSubstr("the project's own CoffeeScript 1.12.7")));

    compileAllAndSettle(*watcher);
    EXPECT_THAT(question_.asked, SizeIs(1)) << "asked once, not at every compile";

    // After a no, the default compiler stays in use and the question does not come back.
    compilers().answer(projectPath_, false);
    compileAllAndSettle(*watcher);
    EXPECT_THAT(output().constData(), StartsWith("// Generated by CoffeeScript 2."));
    EXPECT_THAT(question_.asked, SizeIs(1));
    // An invalid value means that the key was never written.
    EXPECT_FALSE(tools_.defaults.objectForKey(DefaultsKey::trustedProjectCompilers).isValid())
        << "a no holds for the session only";
}

TEST_F(ProjectCompilerRealTest, TrustedCompilesWithItsOwnAndSaysSoOnce)
{
    // Answered before the first compile, so the question never has to be asked.
    compilers().answer(projectPath_, true);
    // A yes is stored at once, under the resolved path of the project.
    EXPECT_EQ(tools_.defaults.objectForKey(DefaultsKey::trustedProjectCompilers).toStringList(),
              QStringList{projectPath_});
    std::unique_ptr<Watcher> watcher = record();
    EXPECT_THAT(output().constData(), StartsWith("// Generated by CoffeeScript 1.12.7"));
    EXPECT_THAT(question_.asked, IsEmpty());
    EXPECT_EQ(watcher->compilerDescription(), QStringLiteral("CoffeeScript 1.12.7 (the project's)"));

    compileAllAndSettle(*watcher);
    const QString said = QStringLiteral("is compiled with its own compiler, CoffeeScript 1.12.7");
    // Two compiles have run by now, one in record() and one just above, but the line is logged
    // once.
    EXPECT_EQ(log_.lines.filter(said).size(), 1) << log_.lines.join(QString()).toStdString();
}

// Whatever folder the process was started from, the default compiler is the
// installed one: one started inside a project that holds a copy of its own
// would otherwise have the installed script load that copy.
class ProjectCompilerStartedFromTest : public ProjectCompilerRealTest,
                                       public ::testing::WithParamInterface<bool> {};

// The same project is compiled before and after it is trusted, with the process started in one of
// two places.
TEST_P(ProjectCompilerStartedFromTest, TheSameCompilerWhereverStarted)
{
    // A second project that holds its own 1.12.7. If the working folder of this process had a say,
    // the untrusted compile would pick up that copy and its first line would no longer say 2.
    QTemporaryDir lure;
    ASSERT_TRUE(lure.isValid());
    TORVANE_REQUIRE_PINNED_COMPILER(lure.path());
    const bool insideAProject = GetParam();
    // The current folder belongs to the whole process, so it has to be put back for the tests that
    // follow.
    const QString previous = QDir::currentPath();
    if (insideAProject) {
        ASSERT_TRUE(QDir::setCurrent(lure.path()));
    }
    std::unique_ptr<Watcher> watcher = record();
    // Copied now, because the compile after the answer overwrites the same file.
    const QByteArray untrusted = output();
    compilers().answer(projectPath_, true);
    compileAllAndSettle(*watcher);
    const QByteArray trusted = output();
    // Put back before the checks, and before lure is deleted at the end of the test, which would
    // leave the process in a folder that no longer exists.
    QDir::setCurrent(previous);

    EXPECT_THAT(untrusted.constData(), StartsWith("// Generated by CoffeeScript 2."));
    EXPECT_THAT(trusted.constData(), StartsWith("// Generated by CoffeeScript 1.12.7"));
}

INSTANTIATE_TEST_SUITE_P(Folders, ProjectCompilerStartedFromTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return std::string(info.param ? "InsideAProjectWithItsOwn" : "Elsewhere");
                         });

// "coffee" set to a file that is no compiler: Node fails on that file, and
// the report says so of the source it was compiling, without a link to it.
TEST_F(ProjectCompilerRealTest, ACoffeeThatIsATextFileGivesAPlainReport)
{
    QTemporaryDir elsewhere;
    ASSERT_TRUE(elsewhere.isValid());
    const QString text = QFileInfo(elsewhere.path()).canonicalFilePath() + QStringLiteral("/hostname");
    writeFile(text, "vm\n");
    // Replaces the compiler that SetUp chose, so it must be set before the compile below.
    tools_.defaults.setString(DefaultsKey::coffee, text);
    // A separate folder without node_modules: in the fixture's project a compiler of its own would
    // come into play.
    QTemporaryDir plain;
    ASSERT_TRUE(plain.isValid());
    const QString source = QFileInfo(plain.path()).canonicalFilePath() + QStringLiteral("/app.coffee");
    writeFile(source, "a = 1\n");
    std::unique_ptr<Watcher> watcher = compiledRecord(QUrl::fromLocalFile(plain.path()), tools_.services());

    // An ASSERT, because first() below needs an element.
    ASSERT_THAT(watcher->outcome().failures(), SizeIs(1));
    const QString shown = watcher->outcome().failures().first().text;
    EXPECT_THAT(shown.toStdString(), AllOf(HasSubstr(source.toStdString()), HasSubstr(text.toStdString()),
                                           HasSubstr("does not look like the CoffeeScript compiler")));
    EXPECT_THAT(shown.toStdString(), Not(StartsWith(text.toStdString() + ":1")));
    // The description gives the same reason, so it can be seen without opening the failure.
    EXPECT_THAT(watcher->compilerDescription().toStdString(),
                HasSubstr("does not look like the CoffeeScript compiler"));
}

} // namespace
