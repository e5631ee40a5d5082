#include "compile/FolderOptions.h"
#include "compile/Watcher.h"

#include "log/LogTextView.h"
#include "log/LogWindow.h"
#include "platform/store/DefaultsKey.h"
#include "report/ReportFanOut.h"
#include "support/CompileWait.h"
#include "support/MissingTool.h"
#include "support/PinnedCoffeeScript.h"
#include "support/RealApp.h"
#include "support/ScratchTree.h"
#include "support/TestServices.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPlainTextEdit>
#include <QProcess>
#include <QUrl>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <utility>

#include <sys/stat.h>

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const QByteArray program = "square = (x) -> x * x\nvalue = square 3\n";
const QByteArray literateProgram = "A square.\n\n    square = (x) -> x * x\n";

// The date to the nanosecond: a file written again within the same second
// has another.
std::pair<qint64, long> modified(const QString &path)
{
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return {-1, -1};
    return {info.st_mtim.tv_sec, info.st_mtim.tv_nsec};
}

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A record over a scratch folder, on the real compiler and the real settings,
// with the log window the user reads.
class FolderOptionsCompileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(tree_.isValid());
        if (!tools_.useRealCompiler())
            TORVANE_MISSING_TOOL() << "node and coffee must be installed on PATH";
        tools_.defaults.setBool(DefaultsKey::bare, false);
        log_ = std::make_unique<LogWindow>(nullptr, [] { return QDateTime(QDate(2024, 1, 1), QTime(1, 0)); });
        tools_.reports().setLog(log_.get());
    }

    void options(const QByteArray &json) { ASSERT_TRUE(tree_.write("torvane.json", json)); }
    void source(const QString &relative, const QByteArray &content = program)
    {
        const qsizetype slash = relative.lastIndexOf('/');
        if (slash > 0) {
            ASSERT_TRUE(tree_.mkdirs(relative.left(slash)));
        }
        ASSERT_TRUE(tree_.write(relative, content));
    }
    void watch() { watcher_ = compiledRecord(QUrl::fromLocalFile(tree_.root()), tools_.services()); }
    QString logText() const { return log_->textView()->toPlainText(); }
    bool exists(const QString &relative) const { return QFileInfo::exists(tree_.path(relative)); }

    // What the compiler writes when a person runs it with these options in the
    // folder's root, in a folder of the test's own laid out the same way.
    static void compileByHand(const ScratchTree &into, const QString &relative, const QStringList &options)
    {
        QProcess coffee;
        coffee.setWorkingDirectory(into.root());
        coffee.start(TestServices::nodePath(),
                     QStringList{TestServices::coffeePath()} + options + QStringList{"-c", relative});
        ASSERT_TRUE(coffee.waitForFinished(120000));
        ASSERT_EQ(coffee.exitCode(), 0) << coffee.readAllStandardError().toStdString();
    }

    TestServices tools_;
    ScratchTree tree_;
    std::unique_ptr<LogWindow> log_;
    std::unique_ptr<Watcher> watcher_;
};

// The map's sourceRoot and first source, resolved from the folder the map is
// read in, as a browser's debugger does.
QString mappedSource(const QJsonObject &map, const QString &mapFolder)
{
    const QString named =
        map.value("sourceRoot").toString() + map.value("sources").toArray().at(0).toString();
    return QDir::cleanPath(QDir(mapFolder).absoluteFilePath(named));
}

struct OutputCase {
    const char *name;
    QByteArray json;
    QString source;
    // The compiler's options a person would give for the same outputs; the
    // "-o" folder relative to the root.
    QStringList byHand;
    QString js; // empty: the source is no source of the folder
    enum Map { NoMap, FileMap, InlineMap } map = NoMap;
    // The folder holds a copy of the compiler that writes nothing, which must
    // not be the one that runs.
    bool copyInFolder = false;
};

void PrintTo(const OutputCase &c, std::ostream *os)
{
    *os << c.name;
}

class FolderOptionsOutputTest : public FolderOptionsCompileTest,
                                public ::testing::WithParamInterface<OutputCase> {};

TEST_P(FolderOptionsOutputTest, WritesWhatTheCompilerWritesByHand)
{
    const OutputCase &c = GetParam();
    options(c.json);
    source(c.source, c.source.endsWith(".coffee") ? program : literateProgram);
    if (c.copyInFolder) {
        ASSERT_TRUE(tree_.mkdirs("node_modules/coffeescript/lib/coffeescript"));
        ASSERT_TRUE(tree_.write("node_modules/coffeescript/lib/coffeescript/command.js",
                                "exports.run = () => process.exit(7);\n"));
    }
    watch();
    if (c.js.isEmpty()) {
        EXPECT_EQ(watcher_->sourceCount(), 0);
        EXPECT_THAT(QDir(tree_.root()).entryList(QDir::Files),
                    ::testing::UnorderedElementsAre("torvane.json", c.source));
        return;
    }
    ASSERT_TRUE(exists(c.js)) << logText().toStdString();
    EXPECT_THAT(logText().toStdString(), Not(HasSubstr("Failed")));

    ScratchTree byHand;
    const qsizetype slash = c.source.lastIndexOf('/');
    if (slash > 0) {
        ASSERT_TRUE(byHand.mkdirs(c.source.left(slash)));
    }
    ASSERT_TRUE(byHand.write(c.source, readAll(tree_.path(c.source))));
    compileByHand(byHand, c.source, c.byHand);
    // An inline map's js names its source by its absolute path, which is the
    // one thing that differs between the two folders.
    const QByteArray js = readAll(tree_.path(c.js));
    EXPECT_EQ(js, readAll(byHand.path(c.js)).replace(byHand.root().toUtf8(), tree_.root().toUtf8()));

    const QString jsFolder = QFileInfo(tree_.path(c.js)).absolutePath();
    QJsonObject map;
    if (c.map == OutputCase::FileMap) {
        const QByteArray text = readAll(tree_.path(c.js + ".map"));
        EXPECT_EQ(text, readAll(byHand.path(c.js + ".map")));
        map = QJsonDocument::fromJson(text).object();
    } else if (c.map == OutputCase::InlineMap) {
        const QByteArray marker = "sourceMappingURL=data:application/json;base64,";
        const qsizetype at = js.indexOf(marker);
        ASSERT_GE(at, 0) << js.toStdString();
        const qsizetype start = at + marker.size();
        const QByteArray encoded = js.mid(start, js.indexOf('\n', start) - start);
        map = QJsonDocument::fromJson(QByteArray::fromBase64(encoded)).object();
    }
    if (c.map != OutputCase::NoMap) {
        ASSERT_FALSE(map.isEmpty());
        EXPECT_EQ(mappedSource(map, jsFolder), tree_.path(c.source));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Options, FolderOptionsOutputTest,
    ::testing::Values(
        OutputCase{"Bare", R"({"bare": true})", "a.coffee", {"-b"}, "a.js"},
        OutputCase{"NoHeader", R"({"header": false})", "a.coffee", {"--no-header"}, "a.js"},
        OutputCase{
            "FileMaps", R"({"sourceMaps": "file"})", "src/a.coffee", {"-m"}, "src/a.js", OutputCase::FileMap},
        OutputCase{"InlineMaps",
                   R"({"sourceMaps": "inline"})",
                   "src/a.coffee",
                   {"-M"},
                   "src/a.js",
                   OutputCase::InlineMap},
        OutputCase{
            "OutputMapping", R"({"output": {"src": "lib"}})", "src/a.coffee", {"-o", "lib/"}, "lib/a.js"},
        OutputCase{"NestedMappingWithMaps",
                   R"({"output": {"./src/": "lib"}, "sourceMaps": "file"})",
                   "src/x/y/a.coffee",
                   {"-m", "-o", "lib/x/y/"},
                   "lib/x/y/a.js",
                   OutputCase::FileMap},
        OutputCase{"DottedOutputFolder",
                   R"({"output": {"src": "lib.v2"}, "sourceMaps": "file"})",
                   "src/a.coffee",
                   {"-m", "-o", "lib.v2/"},
                   "lib.v2/a.js",
                   OutputCase::FileMap},
        OutputCase{"MapsBesideACopyOfTheCompiler",
                   R"({"sourceMaps": "file", "output": {"src": "lib"}})",
                   "src/a.coffee",
                   {"-m", "-o", "lib/"},
                   "lib/a.js",
                   OutputCase::FileMap,
                   true},
        OutputCase{"LiterateOn", R"({"bare": true})", "a.litcoffee", {"-b"}, "a.js"},
        OutputCase{"LiterateOff", R"({"literate": false})", "a.litcoffee", {}, {}},
        OutputCase{"LiterateMarkdownOff", R"({"literate": false, "bare": true})", "a.coffee.md", {}, {}}),
    [](const ::testing::TestParamInfo<OutputCase> &info) { return std::string(info.param.name); });

// A run is given many files and one "-o": each must still land in the
// folder that mirrors its own.
TEST_F(FolderOptionsCompileTest, ManyFilesKeepTheirMirroredPlaces)
{
    options(R"({"output": {"src": "lib", "src/gen": "build.d"}})");
    const QStringList sources{"src/a.coffee",      "src/x/b.coffee",   "src/x/y/c.coffee",
                              "src/x/y/c2.coffee", "src/gen/d.coffee", "src/gen/z/e.coffee",
                              "top.coffee"};
    for (const QString &relative : sources)
        source(relative);
    watch();
    for (const char *js : {"lib/a.js", "lib/x/b.js", "lib/x/y/c.js", "lib/x/y/c2.js", "build.d/d.js",
                           "build.d/z/e.js", "top.js"})
        EXPECT_TRUE(exists(js)) << js << "\n" << logText().toStdString();
    for (const char *flattened : {"lib/b.js", "lib/c.js", "build.d/e.js", "lib/gen", "src/a.js"})
        EXPECT_FALSE(exists(flattened)) << flattened;

    // The outputs are in the watched tree: the next scan finds nothing due.
    const std::pair<qint64, long> written = modified(tree_.path("lib/x/y/c.js"));
    const QString before = logText();
    scanAndSettle(*watcher_);
    EXPECT_EQ(modified(tree_.path("lib/x/y/c.js")), written);
    EXPECT_EQ(logText(), before);
}

struct BrokenCase {
    const char *name;
    QByteArray json;
    QString line;
};

void PrintTo(const BrokenCase &c, std::ostream *os)
{
    *os << c.name;
}

class FolderOptionsBrokenFileTest : public FolderOptionsCompileTest,
                                    public ::testing::WithParamInterface<BrokenCase> {};

// The folder goes on compiling as it would without the file, and the log says
// once where to look.
TEST_P(FolderOptionsBrokenFileTest, CompilesWithTheDefaultsAndSaysTheLineOnce)
{
    options(GetParam().json);
    source("src/a.coffee");
    watch();
    ASSERT_TRUE(watcher_->optionsProblem());
    EXPECT_THAT(watcher_->optionsProblem()->toStdString(), HasSubstr(GetParam().line.toStdString()));
    EXPECT_TRUE(watcher_->options().isDefault());
    EXPECT_THAT(readAll(tree_.path("src/a.js")).toStdString(), HasSubstr("// Generated by CoffeeScript"));
    EXPECT_FALSE(exists("lib"));

    ASSERT_TRUE(tree_.touch("src/a.coffee"));
    ASSERT_TRUE(tree_.touch("torvane.json"));
    scanAndSettle(*watcher_);
    const QString log = logText();
    EXPECT_EQ(log.count(*watcher_->optionsProblem()), 1) << log.toStdString();
    EXPECT_THAT(log.toStdString(), HasSubstr(tree_.root().toStdString() + ": torvane.json, line"));

    // Mended, the options hold from the next scan on.
    options(R"({"output": {"src": "lib"}})");
    scanAndSettle(*watcher_);
    EXPECT_FALSE(watcher_->optionsProblem());
    EXPECT_TRUE(exists("lib/a.js"));
}

INSTANTIATE_TEST_SUITE_P(
    Files, FolderOptionsBrokenFileTest,
    ::testing::Values(BrokenCase{"MissingComma", "{\n  \"bare\": true\n  \"output\": {\"src\": \"lib\"}\n}\n",
                                 "torvane.json, line 3: "},
                      BrokenCase{"HalfWritten", "{\n  \"output\": {\n    \"src\": \"li",
                                 "torvane.json, line 3: "}),
    [](const ::testing::TestParamInfo<BrokenCase> &info) { return std::string(info.param.name); });

TEST_F(FolderOptionsCompileTest, ProgramNamedByTheFolderIsRefused)
{
    options(R"({"compiler": "/bin/sh", "header": false, "later": 1})");
    source("a.coffee");
    watch();
    const std::string log = logText().toStdString();
    EXPECT_THAT(log, HasSubstr("a project file cannot choose a program; choose one in Folder Options"));
    EXPECT_THAT(log, HasSubstr("does not know, left as they are: later"));
    EXPECT_EQ(watcher_->options().compiler, FolderOptions::Compiler::Project);
    // The rest of the file holds, and the compiler that ran is the default.
    EXPECT_THAT(readAll(tree_.path("a.js")).toStdString(), Not(HasSubstr("Generated by")));
    EXPECT_THAT(watcher_->compilerDescription().toStdString(), HasSubstr("CoffeeScript"));
}

// The folder list names the compiler the options lead to; a chosen one that
// is gone is said as a missing compiler, never replaced by another.
TEST_F(FolderOptionsCompileTest, ChosenCompilerIsDescribedAndAMissingOneIsSaid)
{
    options(R"({"compiler": "default"})");
    source("a.coffee");
    watch();
    EXPECT_THAT(watcher_->compilerDescription().toStdString(),
                HasSubstr("the default, as torvane.json asks"));

    ChosenCompilers::setForFolder(tools_.defaults, watcher_->path(), tree_.path("gone/bin/coffee"));
    EXPECT_THAT(watcher_->compilerDescription().toStdString(), HasSubstr("your choice for this folder"));
    ASSERT_TRUE(tree_.touch("a.coffee"));
    scanAndSettle(*watcher_);
    EXPECT_FALSE(watcher_->outcome().failures().isEmpty());
    EXPECT_THAT(logText().toStdString(), HasSubstr("CoffeeScript compiler not found"));
}

struct CompilerCase {
    const char *name;
    QByteArray json;
    const char *header; // the version that wrote the output
    // The user chose the pinned compiler for the folder in Folder Options.
    bool chosen = false;
};

void PrintTo(const CompilerCase &c, std::ostream *os)
{
    *os << c.name;
}

class FolderOptionsCompilerTest : public FolderOptionsCompileTest,
                                  public ::testing::WithParamInterface<CompilerCase> {};

// The folder ships a pinned compiler the user let run. "default" runs the one
// Preferences name instead, also in the runs for maps, which are made in the
// folder beside that copy.
TEST_P(FolderOptionsCompilerTest, RunsTheCompilerTheOptionsChoose)
{
    QString why;
    if (!pinned::installInto(tree_.root(), why))
        TORVANE_MISSING_TOOL() << why.toStdString();
    tools_.defaults.setObject(DefaultsKey::trustedProjectCompilers, QStringList{tree_.root()});
    if (GetParam().chosen)
        ChosenCompilers::setForFolder(tools_.defaults, tree_.root(),
                                      pinned::coffeeScriptPackage(why) + "/bin/coffee");
    options(GetParam().json);
    source("src/a.coffee");
    watch();
    EXPECT_THAT(readAll(tree_.path("src/a.js")).toStdString(), HasSubstr(GetParam().header))
        << logText().toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Choices, FolderOptionsCompilerTest,
    ::testing::Values(CompilerCase{"Project", "{}", "Generated by CoffeeScript 1.12.7"},
                      CompilerCase{"ProjectWithMaps", R"({"sourceMaps": "file"})",
                                   "Generated by CoffeeScript 1.12.7"},
                      CompilerCase{"Default", R"({"compiler": "default"})", "Generated by CoffeeScript 2."},
                      CompilerCase{"DefaultWithMaps", R"({"compiler": "default", "sourceMaps": "file"})",
                                   "Generated by CoffeeScript 2."},
                      CompilerCase{"ChosenOverDefault", R"({"compiler": "default", "sourceMaps": "file"})",
                                   "Generated by CoffeeScript 1.12.7", true}),
    [](const ::testing::TestParamInfo<CompilerCase> &info) { return std::string(info.param.name); });

struct RemovalCase {
    const char *name;
    bool removeOutputs;
    enum Change { Remove, Rename, EditOutputThenRemove } change;
    bool outputsStay;
};

void PrintTo(const RemovalCase &c, std::ostream *os)
{
    *os << c.name;
}

class FolderOptionsRemovalTest : public FolderOptionsCompileTest,
                                 public ::testing::WithParamInterface<RemovalCase> {};

TEST_P(FolderOptionsRemovalTest, RemovesOnlyWhatItWroteForAGoneSource)
{
    const RemovalCase &c = GetParam();
    options(c.removeOutputs ? R"({"removeOutputs": true, "sourceMaps": "file", "output": {"src": "lib"}})"
                            : R"({"sourceMaps": "file", "output": {"src": "lib"}})");
    source("src/a.coffee");
    source("src/keep.coffee");
    watch();
    ASSERT_TRUE(exists("lib/a.js"));
    ASSERT_TRUE(exists("lib/a.js.map"));
    switch (c.change) {
    case RemovalCase::Remove:
        ASSERT_TRUE(tree_.remove("src/a.coffee"));
        break;
    case RemovalCase::Rename:
        ASSERT_TRUE(tree_.rename("src/a.coffee", "src/b.coffee"));
        break;
    case RemovalCase::EditOutputThenRemove:
        ASSERT_TRUE(tree_.write("lib/a.js", "// kept by hand\n"));
        ASSERT_TRUE(tree_.remove("src/a.coffee"));
        break;
    }
    scanAndSettle(*watcher_);
    EXPECT_EQ(exists("lib/a.js"), c.outputsStay || c.change == RemovalCase::EditOutputThenRemove);
    EXPECT_EQ(exists("lib/a.js.map"), c.outputsStay);
    EXPECT_TRUE(exists("lib/keep.js"));
    EXPECT_EQ(exists("lib/b.js"), c.change == RemovalCase::Rename);
    if (c.change == RemovalCase::EditOutputThenRemove) {
        EXPECT_EQ(readAll(tree_.path("lib/a.js")), "// kept by hand\n");
    }
    if (!c.outputsStay) {
        EXPECT_THAT(logText().toStdString(),
                    HasSubstr("Removed " + tree_.path("lib/a.js.map").toStdString()));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sources, FolderOptionsRemovalTest,
    ::testing::Values(RemovalCase{"RemovedKept", false, RemovalCase::Remove, true},
                      RemovalCase{"RenamedKept", false, RemovalCase::Rename, true},
                      RemovalCase{"Removed", true, RemovalCase::Remove, false},
                      RemovalCase{"Renamed", true, RemovalCase::Rename, false},
                      RemovalCase{"ChangedByHand", true, RemovalCase::EditOutputThenRemove, false}),
    [](const ::testing::TestParamInfo<RemovalCase> &info) { return std::string(info.param.name); });

// Saving torvane.json starts a scan; one that changes the outputs compiles
// every source again, and one that changes only what is walked compiles
// nothing.
TEST_F(FolderOptionsCompileTest, EditedOptionsCompileAgain)
{
    source("a.coffee");
    watch();
    EXPECT_THAT(readAll(tree_.path("a.js")).toStdString(), HasSubstr("(function() {"));

    options(R"({"bare": true})");
    scanAndSettle(*watcher_);
    EXPECT_THAT(readAll(tree_.path("a.js")).toStdString(), Not(HasSubstr("(function() {")));
    EXPECT_EQ(watcher_->options().summary(), QString("bare"));

    const std::pair<qint64, long> written = modified(tree_.path("a.js"));
    options(R"({"bare": true, "skip": ["node_modules", "vendor"], "removeOutputs": true})");
    scanAndSettle(*watcher_);
    EXPECT_EQ(modified(tree_.path("a.js")), written);
}

// A folder outside any repository asked to follow .gitignore files says so
// once, naming itself once, and compiles what it holds.
TEST_F(FolderOptionsCompileTest, GitignoreOutsideARepositoryIsSaidOnceAndTheFolderCompiles)
{
    options(R"({"gitignore": true})");
    ASSERT_TRUE(tree_.write(".gitignore", "gen/\n"));
    source("gen/a.coffee");
    watch();
    scanAndSettle(*watcher_);
    EXPECT_TRUE(exists("gen/a.js")) << logText().toStdString();
    const std::string said =
        (tree_.root() + " is not in a git repository, so its .gitignore files are not read.").toStdString();
    EXPECT_THAT(logText().toStdString(), HasSubstr(said));
    EXPECT_THAT(logText().toStdString(), Not(HasSubstr(tree_.root().toStdString() + ": ")));
    EXPECT_EQ(logText().indexOf(QString::fromStdString(said)),
              logText().lastIndexOf(QString::fromStdString(said)));
}

// The whole app on real inotify: saving torvane.json is a change in the
// watched tree like any other, and the outputs the compiles write into it
// (lib/ holds .js and .map, never sources) start no compile of their own.
TEST(FolderOptionsWatchedTest, SavedOptionsCompileOnceAndOutputsInTheTreeCompileNothing)
{
    realapp::RealCompiler compiler;
    TORVANE_REQUIRE_REAL_COMPILER(compiler);
    const QString folder = compiler.filePath("project");
    ASSERT_TRUE(QDir().mkpath(folder + "/src"));
    ASSERT_TRUE(realapp::writeFile(folder + "/src/a.coffee", program));
    ASSERT_TRUE(
        realapp::writeFile(folder + "/torvane.json", R"({"output": {"src": "lib"}, "sourceMaps": "file"})"));

    realapp::runInMainLoop([&] {
        realapp::RealApp app(compiler.filePath("config/Torvane.conf"));
        app.useCompiler(compiler);
        ASSERT_TRUE(app.addFolder(folder));
        ASSERT_THAT(readAll(folder + "/lib/a.js").toStdString(), HasSubstr("(function() {"));
        ASSERT_TRUE(QFileInfo::exists(folder + "/lib/a.js.map"));

        ASSERT_TRUE(realapp::writeFile(folder + "/torvane.json",
                                       R"({"output": {"src": "lib"}, "sourceMaps": "file", "bare": true})"));
        ASSERT_TRUE(waitFor([&] { return !readAll(folder + "/lib/a.js").contains("(function() {"); }));
        ASSERT_TRUE(app.settle());
        const qsizetype before = app.reports().size();

        // Every change before this save is delivered by the time it reports:
        // what a.js and its map started, if anything, is among what came since.
        ASSERT_TRUE(realapp::writeFile(folder + "/src/b.coffee", program));
        const QString compiledB = "Compile Succeeded: " + folder + "/src/b.coffee";
        ASSERT_TRUE(waitFor([&] { return app.reported(compiledB); }))
            << app.reports().join('\n').toStdString();
        ASSERT_TRUE(app.settle());
        EXPECT_EQ(app.reports().mid(before), QStringList{compiledB});
        EXPECT_TRUE(QFileInfo::exists(folder + "/lib/b.js.map"));
    });
}

} // namespace
