/*
 * Checks how a folder's options are parsed from JSON text, written to torvane.json in that folder
 * and read back, and what they then answer about output folders and their own summary. Parsing
 * runs through two tables: in the first the text is a JSON object and a bad value is refused on
 * its own, in the second the text as a whole is unusable, so a problem is reported and the
 * defaults hold. The tests of real files work in a scratch folder. The last test turns to the
 * compiler script chosen for a folder, which lives in the user's defaults and not in the folder's
 * file.
 */
#include "compile/FolderOptions.h"

#include "support/ScratchTree.h"
#include "support/TestServices.h"

#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <functional>
#include <ostream>

namespace {

// A row states only what differs from a default FolderOptions, because expect edits such an object
// in place.
struct ParseCase {
    const char *name;
    QByteArray json;
    // The options the file comes to, from the defaults.
    std::function<void(FolderOptions &)> expect;
    // A word the refusal of a value holds; empty when none is refused.
    QString refused;
};

// GoogleTest finds this by argument-dependent lookup when it prints the parameter; without it a
// failing row would be shown as raw bytes.
void PrintTo(const ParseCase &c, std::ostream *os)
{
    *os << c.name;
}

class FolderOptionsParseTest : public testing::TestWithParam<ParseCase> {};

TEST_P(FolderOptionsParseTest, ReadsWhatTheFileSays)
{
    const ParseCase &c = GetParam();
    const FolderOptionsFile::Read read = FolderOptionsFile::parse(c.json);
    // The whole object is compared, so a key the row leaves out has to come out at its default,
    // and a refused value that still reached the options fails the test.
    FolderOptions expected;
    c.expect(expected);
    // The streamed message is evaluated only when the expectation fails, which is just when
    // problem holds a value to dereference.
    EXPECT_FALSE(read.problem) << read.problem->toStdString();
    EXPECT_TRUE(read.present);
    EXPECT_EQ(read.options, expected) << read.options.summary().toStdString();
    if (c.refused.isEmpty()) {
        EXPECT_TRUE(read.refused.isEmpty()) << read.refused.join('\n').toStdString();
    } else {
        // An ASSERT, because front() below needs an element. Exactly one refusal is allowed, so a
        // good key next to a bad one must not be refused along with it.
        ASSERT_EQ(read.refused.size(), 1) << read.refused.join('\n').toStdString();
        EXPECT_TRUE(read.refused.front().contains(c.refused)) << read.refused.front().toStdString();
    }
}

// For rows whose text leaves the options at their defaults, either because it is empty or because
// its one value is refused.
const auto nothing = [](FolderOptions &) {};

// A refusal costs only the value it concerns: AbsoluteOutputRefused loses its output but keeps
// bare. Climbing is judged on the resolved path, so "lib/../../x" comes to "../x" and is refused
// although it starts inside the folder. The lambda at the end names each test after its row, so
// row names must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Keys, FolderOptionsParseTest,
    testing::Values(
        ParseCase{"Empty", "{}", nothing, {}},
        ParseCase{"Everything",
                  R"({"output": {"src": "lib"}, "sourceMaps": "file", "bare": true, "header": false,
                      "literate": false, "skip": ["vendor"], "gitignore": true, "compiler": "default",
                      "removeOutputs": true})",
                  [](FolderOptions &o) {
                      o.output = {{"src", "lib"}};
                      o.sourceMaps = FolderOptions::SourceMaps::File;
                      o.bare = true;
                      o.header = false;
                      o.literate = false;
                      o.skip = {"vendor"};
                      o.gitignore = true;
                      o.compiler = FolderOptions::Compiler::Default;
                      o.removeOutputs = true;
                  },
                  {}},
        ParseCase{"InlineMapsAndNotBare",
                  R"({"sourceMaps": "inline", "bare": false})",
                  [](FolderOptions &o) {
                      o.sourceMaps = FolderOptions::SourceMaps::Inline;
                      o.bare = false;
                  },
                  {}},
        ParseCase{"MappingNormalised",
                  R"({"output": {"./src/": "lib//v2/", "./": "out/."}})",
                  [](FolderOptions &o) {
                      // "./src/" becomes "src" and "lib//v2/" becomes "lib/v2". "./" becomes the
                      // empty string, which stands for the folder itself, and "out/." becomes
                      // "out".
                      o.output = {{"", "out"}, {"src", "lib/v2"}};
                  },
                  {}},
        ParseCase{"AbsoluteOutputRefused", R"({"output": {"src": "/tmp/x"}, "bare": true})",
                  [](FolderOptions &o) { o.bare = true; }, "leaves the folder"},
        ParseCase{"ClimbingOutputRefused", R"({"output": {"src": "lib/../../x"}})", nothing,
                  "leaves the folder"},
        ParseCase{"ClimbingSourceRefused", R"({"output": {"../src": "lib"}})", nothing, "leaves the folder"},
        ParseCase{"MappingNotAnObject", R"({"output": "lib"})", nothing, "output"},
        ParseCase{"CompilerPathRefused", R"({"compiler": "/bin/sh"})", nothing,
                  "a project file cannot choose a program"},
        ParseCase{"CompilerProgramRefused", R"({"compiler": "node_modules/.bin/coffee"})", nothing,
                  "choose one in Folder Options"},
        ParseCase{"UnknownMapsRefused", R"({"sourceMaps": true})", nothing, "sourceMaps"},
        ParseCase{"BoolAsTextRefused", R"({"bare": "yes", "header": false})",
                  [](FolderOptions &o) { o.header = false; }, "bare"},
        ParseCase{"SkipNotAListRefused", R"({"skip": "vendor"})", nothing, "skip"},
        ParseCase{"SkipEmpty", R"({"skip": []})", [](FolderOptions &o) { o.skip.clear(); }, {}},
        ParseCase{"UnknownKeyKept",
                  R"({"future": {"a": 1}, "bare": true})",
                  [](FolderOptions &o) {
                      o.bare = true;
                      // The value is kept as JSON with its nesting, and an unknown key is not
                      // counted as a refusal.
                      o.unknown.insert("future", QJsonObject{{"a", 1}});
                  },
                  {}}),
    [](const testing::TestParamInfo<ParseCase> &info) { return std::string(info.param.name); });

TEST(FolderOptionsFileTest, UnknownKeysAreListed)
{
    const FolderOptionsFile::Read read = FolderOptionsFile::parse(R"({"b": 1, "bare": true, "a": []})");
    // The list is sorted, not in the order of the text, where "b" comes first. The known key
    // "bare" is not in it.
    EXPECT_EQ(read.unknownKeys, (QStringList{"a", "b"}));
}

// Here problem is the start of the expected message, so a row can pin the line number and leave
// the wording after it open.
struct BrokenCase {
    const char *name;
    QByteArray json;
    QString problem;
};

void PrintTo(const BrokenCase &c, std::ostream *os)
{
    *os << c.name;
}

class FolderOptionsBrokenTest : public testing::TestWithParam<BrokenCase> {};

// The defaults hold while the file cannot be used, and the problem names the
// line to look at.
TEST_P(FolderOptionsBrokenTest, NamesTheLineAndKeepsTheDefaults)
{
    const FolderOptionsFile::Read read = FolderOptionsFile::parse(GetParam().json);
    EXPECT_TRUE(read.present);
    ASSERT_TRUE(read.problem);
    EXPECT_TRUE(read.problem->startsWith(GetParam().problem)) << read.problem->toStdString();
    // Holds even where good keys come before the fault: TrailingComma has read "bare": true by
    // then, and it must not be applied.
    EXPECT_TRUE(read.options.isDefault());
}

INSTANTIATE_TEST_SUITE_P(
    Files, FolderOptionsBrokenTest,
    testing::Values(BrokenCase{"MissingComma", "{\n  \"bare\": true\n  \"header\": false\n}\n",
                               "torvane.json, line 3: a comma or a “}” is missing"},
                    BrokenCase{"CutShort", "{\n  \"output\": {\n    \"src\": \"li", "torvane.json, line 3: "},
                    BrokenCase{"CutShortAfterALine", "{\n  \"bare\": true,\n", "torvane.json, line 2: "},
                    BrokenCase{"Empty", "", "torvane.json, line 1: the file is empty"},
                    BrokenCase{"NotAnObject", "[1, 2]\n", "torvane.json, line 1: "},
                    BrokenCase{"TrailingComma", "{\n\"bare\": true,\n}\n", "torvane.json, line 3: "}),
    [](const testing::TestParamInfo<BrokenCase> &info) { return std::string(info.param.name); });

// What the dialog writes is what the scan reads, unknown keys included, and a
// folder at its defaults has an empty file.
TEST(FolderOptionsFileTest, WritesOnlyWhatDiffersAndReadsItBack)
{
    ScratchTree tree;
    ASSERT_TRUE(tree.isValid());
    const QByteArray folder = QFile::encodeName(tree.root());
    EXPECT_EQ(FolderOptionsFile::serialize(FolderOptions()), "{\n}\n");

    FolderOptions options;
    // The target "lib.v2" has a dot in it, and the empty source stands for the folder itself; both
    // have to survive the round trip. header, gitignore and compiler are left at their defaults.
    options.output = {{"", "out"}, {"src", "lib.v2"}};
    options.sourceMaps = FolderOptions::SourceMaps::Inline;
    options.bare = false;
    options.literate = false;
    options.skip = {"node_modules", "vendor"};
    options.removeOutputs = true;
    options.unknown.insert("future", 3);
    // write() returns the reason for a failure, so an empty optional means the file was written.
    ASSERT_FALSE(FolderOptionsFile::write(folder, options));

    const FolderOptionsFile::Read read = FolderOptionsFile::read(folder);
    EXPECT_TRUE(read.present);
    EXPECT_FALSE(read.problem);
    EXPECT_EQ(read.options, options);
    EXPECT_EQ(read.unknownKeys, QStringList{"future"});
    QFile file(tree.path("torvane.json"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray text = file.readAll();
    EXPECT_TRUE(text.endsWith("}\n"));
    // One key to a line, indented by four spaces.
    EXPECT_TRUE(text.contains("\n    \"removeOutputs\": true"));
    // header was left at its default, so its key must not be in the text at all.
    EXPECT_FALSE(text.contains("header")) << text.toStdString();
}

TEST(FolderOptionsFileTest, AbsentFileIsTheDefaults)
{
    ScratchTree tree;
    // No file is no problem, unlike the file of no bytes in the Empty row above, which counts as
    // present and is reported.
    const FolderOptionsFile::Read read = FolderOptionsFile::read(QFile::encodeName(tree.root()));
    EXPECT_FALSE(read.present);
    EXPECT_FALSE(read.problem);
    EXPECT_TRUE(read.options.isDefault());
}

// A folder that is gone cannot be written to, even by root.
TEST(FolderOptionsFileTest, WriteThatFailsSaysWhy)
{
    ScratchTree tree;
    FolderOptions options;
    options.bare = true;
    const std::optional<QString> why =
        FolderOptionsFile::write(QFile::encodeName(tree.path("gone")), options);
    ASSERT_TRUE(why);
    EXPECT_TRUE(why->startsWith("torvane.json could not be written: ")) << why->toStdString();
    // A failed write must not create the folder on the way.
    EXPECT_FALSE(QFileInfo::exists(tree.path("gone")));
}

// No value means that no mapping covers the source. An empty string is an answer too: the output
// goes to the folder itself.
struct OutputCase {
    const char *source;
    std::optional<QString> folder;
};

TEST(FolderOptionsTest, OutputFolderMirrorsTheSourcesFolders)
{
    FolderOptions options;
    // "src/gen" lies inside "src", so sources below it match two mappings and the longer one has
    // to win.
    options.output = {{"src", "lib"}, {"src/gen", "build"}, {"docs", ""}};
    // For "src/gen/x/a.coffee" the mapping "src/gen" is replaced by "build" and the rest, "x", is
    // kept: "build/x". "srcx/a.coffee" has no mapping, because a match must end at a slash. With
    // "docs" mapped to the empty string, "docs/x/a.coffee" gives "x", without a leading slash.
    for (const OutputCase &c :
         {OutputCase{"a.coffee", std::nullopt}, OutputCase{"src/a.coffee", "lib"},
          OutputCase{"src/a/b/c.coffee", "lib/a/b"}, OutputCase{"srcx/a.coffee", std::nullopt},
          OutputCase{"src/gen/a.coffee", "build"}, OutputCase{"src/gen/x/a.coffee", "build/x"},
          OutputCase{"docs/a.coffee", ""}, OutputCase{"docs/x/a.coffee", "x"}})
        EXPECT_EQ(options.outputFolderOf(c.source), c.folder) << c.source;
    // An empty source covers the whole folder, and a file at its root gives "out" with no slash at
    // the end.
    options.output = {{"", "out"}};
    EXPECT_EQ(options.outputFolderOf("a/b.coffee"), QString("out/a"));
    EXPECT_EQ(options.outputFolderOf("b.coffee"), QString("out"));
}

TEST(FolderOptionsTest, SummarySaysWhatDiffers)
{
    EXPECT_EQ(FolderOptions().summary(), QString());
    FolderOptions options;
    options.sourceMaps = FolderOptions::SourceMaps::File;
    options.output = {{"src", "lib"}};
    EXPECT_EQ(options.summary(), QString("maps · src → lib"));
    // Starts again from the defaults; otherwise the mapping set above would still be in the next
    // summary.
    options = FolderOptions();
    options.sourceMaps = FolderOptions::SourceMaps::Inline;
    options.bare = true;
    options.header = false;
    options.literate = false;
    options.skip = {"vendor"};
    options.gitignore = true;
    options.compiler = FolderOptions::Compiler::Default;
    // With this every option but the mapping differs, which pins the wording and the order of the
    // parts.
    options.removeOutputs = true;
    EXPECT_EQ(options.summary(),
              QString("inline maps · bare · no header · no literate · skips vendor · gitignore · "
                      "default compiler · removes outputs"));
}

// The choice is the user's, kept per folder in the real settings, and an empty
// one forgets it without touching the others.
TEST(ChosenCompilersTest, KeepsOneScriptPerFolder)
{
    TestServices services;
    UserDefaults &defaults = services.defaults;
    EXPECT_FALSE(ChosenCompilers::forFolder(defaults, "/p/a"));
    ChosenCompilers::setForFolder(defaults, "/p/a", "/opt/coffee-a/bin/coffee");
    ChosenCompilers::setForFolder(defaults, "/p/b", "/opt/coffee-b/bin/coffee");
    EXPECT_EQ(ChosenCompilers::forFolder(defaults, "/p/a"), QString("/opt/coffee-a/bin/coffee"));
    EXPECT_EQ(ChosenCompilers::forFolder(defaults, "/p/b"), QString("/opt/coffee-b/bin/coffee"));
    // An empty string removes the entry, so the folder reads as never set.
    ChosenCompilers::setForFolder(defaults, "/p/a", QString());
    EXPECT_FALSE(ChosenCompilers::forFolder(defaults, "/p/a"));
    EXPECT_EQ(ChosenCompilers::forFolder(defaults, "/p/b"), QString("/opt/coffee-b/bin/coffee"));
    // Replaces the whole stored setting with text that cannot be parsed. "/p/b" had a script a
    // moment ago, so the lookup must now come back empty instead of failing.
    defaults.setString(DefaultsKey::folderCompilers, "not json");
    EXPECT_FALSE(ChosenCompilers::forFolder(defaults, "/p/b"));
}

} // namespace
