// The rule of what below a listed folder is left alone: the default, a
// folder's own patterns read the way git reads a .gitignore line, the
// .gitignore files of a real repository read by libgit2, and the scan walk
// that asks the rule for its folders and its sources.
#include "platform/files/SkippedFolders.h"
#include "platform/files/PosixFileSystem.h"

#include "support/MissingTool.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using ::testing::UnorderedElementsAreArray;

// One row of the tables below. The patterns go in as a list because their order matters: a later
// one can overrule an earlier one. The path is relative to the listed folder, and an empty path is
// that folder itself.
struct Case {
    std::vector<std::string> patterns;
    std::string path;
    bool isFolder;
    bool skipped;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Case;
// without it a failing row would be shown as raw bytes. The pattern "vendor" asked about the
// folder a/b/vendor prints as {"vendor" } folder "a/b/vendor".
void PrintTo(const Case &c, std::ostream *out)
{
    *out << "{";
    for (const std::string &pattern : c.patterns)
        *out << '"' << pattern << "\" ";
    *out << "} " << (c.isFolder ? "folder " : "file ") << '"' << c.path << '"';
}

class SkipPatternTest : public ::testing::TestWithParam<Case> {};

TEST_P(SkipPatternTest, SkipsWhatGitWouldIgnore)
{
    const Case &c = GetParam();
    // No folder is given for the .gitignore lookup, so the patterns alone decide.
    EXPECT_EQ(SkippedFolders(c.patterns, QByteArray()).skips(c.path, c.isFolder), c.skipped);
}

// These two let a row say what its path is instead of a bare true or false. Some tests below name
// a loop variable file as well, which hides the constant inside that loop.
constexpr bool folder = true;
constexpr bool file = false;

// A pattern without a slash matches at any depth, files and folders alike, but only a whole name:
// "vendor" takes a/b/vendor and leaves vendors and vendor.coffee.
INSTANTIATE_TEST_SUITE_P(Names, SkipPatternTest,
                         ::testing::Values(Case{{"vendor"}, "vendor", folder, true},
                                           Case{{"vendor"}, "a/b/vendor", folder, true},
                                           Case{{"vendor"}, "lib/vendor", file, true},
                                           Case{{"vendor"}, "vendors", folder, false},
                                           Case{{"vendor"}, "vendor.coffee", file, false},
                                           // The root is the user's choice, whatever matches it.
                                           Case{{"*"}, "", folder, false}, Case{{"**"}, "", folder, false},
                                           Case{{"*"}, "x", file, true}));

// A slash at the start or in the middle ties a pattern to the listed folder, so "docs/api" misses
// x/docs/api. The folder on the way, docs, must not be skipped either, or the walk would miss the
// rest of it. The last row joins both rules: the path fits, but the closing slash asks for a
// folder and this is a file.
INSTANTIATE_TEST_SUITE_P(Anchored, SkipPatternTest,
                         ::testing::Values(Case{{"/dist"}, "dist", folder, true},
                                           Case{{"/dist"}, "a/dist", folder, false},
                                           Case{{"docs/api"}, "docs/api", folder, true},
                                           Case{{"docs/api"}, "x/docs/api", folder, false},
                                           Case{{"docs/api"}, "docs", folder, false},
                                           Case{{"/docs/api/"}, "docs/api", file, false}));

// A closing slash limits the pattern to folders and, unlike other slashes, does not anchor it:
// "build/" still takes x/y/build.
INSTANTIATE_TEST_SUITE_P(FoldersOnly, SkipPatternTest,
                         ::testing::Values(Case{{"build/"}, "build", folder, true},
                                           Case{{"build/"}, "x/y/build", folder, true},
                                           Case{{"build/"}, "build", file, false}));

INSTANTIATE_TEST_SUITE_P(
    Wildcards, SkipPatternTest,
    ::testing::Values(Case{{"*.min.coffee"}, "a/b/x.min.coffee", file, true},
                      Case{{"*.min.coffee"}, "x.coffee", file, false},
                      // "*" takes a leading dot, as git's does.
                      Case{{"*.coffee"}, ".hidden.coffee", file, true},
                      Case{{"test?"}, "test1", folder, true}, Case{{"test?"}, "test12", folder, false},
                      Case{{"a/*/c"}, "a/b/c", folder, true}, Case{{"a/*/c"}, "a/b/d/c", folder, false},
                      Case{{"[ab]x"}, "bx", file, true}, Case{{"[ab]x"}, "cx", file, false}));

INSTANTIATE_TEST_SUITE_P(
    AcrossFolders, SkipPatternTest,
    ::testing::Values(Case{{"a/**/c"}, "a/c", folder, true}, Case{{"a/**/c"}, "a/b/c", folder, true},
                      Case{{"a/**/c"}, "a/b/d/c", file, true}, Case{{"a/**/c"}, "b/a/c", folder, false},
                      Case{{"**/gen"}, "gen", folder, true}, Case{{"**/gen"}, "x/y/gen", folder, true},
                      Case{{"**/gen/x"}, "gen/x", file, true}, Case{{"**/gen/x"}, "q/gen/y", file, false},
                      // What is inside, not the folder itself.
                      Case{{"out/**"}, "out", folder, false}, Case{{"out/**"}, "out/x.coffee", file, true},
                      Case{{"out/**"}, "out/a/b", folder, true}, Case{{"out/**"}, "src/out/x", file, false}));

// The last pattern that matches decides. For keep.coffee, "*.coffee" says skip and "!keep.coffee"
// after it says keep; with the two swapped the file is skipped.
INSTANTIATE_TEST_SUITE_P(
    Negation, SkipPatternTest,
    ::testing::Values(Case{{"*.coffee", "!keep.coffee"}, "keep.coffee", file, false},
                      Case{{"*.coffee", "!keep.coffee"}, "drop.coffee", file, true},
                      // The later line wins.
                      Case{{"!keep.coffee", "*.coffee"}, "keep.coffee", file, true},
                      Case{{"out/**", "!out/keep.coffee"}, "out/keep.coffee", file, false},
                      Case{{"out/**", "!out/keep.coffee"}, "out/drop.coffee", file, true},
                      Case{{"!node_modules"}, "node_modules", folder, false}));

// An empty list is not the default rule: with it even node_modules is walked. A backslash makes a
// leading "#" or "!" part of the name, and blanks or a carriage return at the end of a line are
// dropped before matching.
INSTANTIATE_TEST_SUITE_P(LinesThatSayNothing, SkipPatternTest,
                         ::testing::Values(Case{{}, "node_modules", folder, false},
                                           Case{{"", "   ", "/", "!"}, "x", folder, false},
                                           Case{{"# vendor"}, "# vendor", folder, false},
                                           Case{{"#vendor"}, "vendor", folder, false},
                                           Case{{"\\#hash"}, "#hash", file, true},
                                           Case{{"\\!bang"}, "!bang", file, true},
                                           Case{{"vendor  "}, "vendor", folder, true},
                                           Case{{"vendor\r"}, "vendor", folder, true}));

// The rule of a folder that says nothing of its own, as it always was.
struct DefaultCase {
    std::string path;
    bool isFolder;
    bool skipped;
};

void PrintTo(const DefaultCase &c, std::ostream *out)
{
    *out << (c.isFolder ? "folder " : "file ") << '"' << c.path << '"';
}

class DefaultRuleTest : public ::testing::TestWithParam<DefaultCase> {};

TEST_P(DefaultRuleTest, LeavesAloneTheFoldersNamedNodeModulesBelowTheRoot)
{
    const DefaultCase &c = GetParam();
    // Made without a list, the object carries the default rule, which an empty list would not
    // give.
    EXPECT_EQ(SkippedFolders().skips(c.path, c.isFolder), c.skipped);
    // Without a slash rfind() gives npos, and npos + 1 wraps round to 0, so the whole path is
    // taken: "src" stays "src", while "a/b/node_modules" becomes "node_modules".
    const std::string name = c.path.substr(c.path.rfind('/') + 1);
    EXPECT_EQ(SkippedFolders().skips(name, c.isFolder), c.skipped) << "by the name alone";
}

// Only a folder with exactly this name is left alone; a file called node_modules is not, nor is a
// folder whose name merely contains it.
INSTANTIATE_TEST_SUITE_P(Default, DefaultRuleTest,
                         ::testing::Values(DefaultCase{"node_modules", folder, true},
                                           DefaultCase{"a/b/node_modules", folder, true},
                                           DefaultCase{"node_modules", file, false},
                                           DefaultCase{"node_modules2", folder, false},
                                           DefaultCase{"a/my_node_modules", folder, false},
                                           DefaultCase{"src", folder, false},
                                           DefaultCase{"", folder, false}));

// ---- the scan walk ---------------------------------------------------------------

class SkippedWalkTest : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running without its temporary folder.
    void SetUp() override { ASSERT_TRUE(dir_.isValid()); }

    // Makes an empty file and the folders above it. The ASSERT macros return from the function
    // they stand in, so a helper that uses them has to return void.
    void make(const QString &relative) const
    {
        const QString path = dir_.filePath(relative);
        ASSERT_TRUE(QDir().mkpath(QFileInfo(path).path()));
        QFile out(path);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    }

    // Walks folder with the given rule and returns the paths in the order they came. Each view is
    // copied into a string of its own, so the result does not depend on how long the walk keeps
    // its path.
    std::vector<std::string> sources(const QString &folder, const SkippedFolders &skipped) const
    {
        std::vector<std::string> found;
        PosixFileSystem().enumerate(
            QFile::encodeName(folder), ".coffee", skipped,
            [&](std::string_view path, const FileTime &) { found.emplace_back(path); });
        return found;
    }

    QTemporaryDir dir_;
};

TEST_F(SkippedWalkTest, NeitherEntersASkippedFolderNorYieldsASkippedSource)
{
    // The last entry makes vendor.coffee a folder, so a name with the wanted ending also has
    // something beneath it.
    for (const char *file : {"a.coffee", "x.min.coffee", "vendor/v.coffee", "src/vendor/w.coffee",
                             "docs/d.coffee", "src/docs/e.coffee", "src/b.coffee", "node_modules/n.coffee",
                             "out/keep.coffee", "out/drop.coffee", "vendor.coffee/inside.coffee"})
        make(QString::fromLatin1(file));
    const SkippedFolders skipped({"vendor/", "*.min.coffee", "/docs", "out/**", "!out/keep.coffee"}, {});
    // Compared without order, since a directory gives its entries in whatever order the file
    // system likes. node_modules/n.coffee is expected because a list of one's own replaces the
    // default rule.
    EXPECT_THAT(sources(dir_.path(), skipped),
                UnorderedElementsAreArray<std::string>({"a.coffee", "src/docs/e.coffee", "src/b.coffee",
                                                        "node_modules/n.coffee", "out/keep.coffee",
                                                        "vendor.coffee", "vendor.coffee/inside.coffee"}));
    // A folder whose name is asked for is still a folder the rule may skip.
    EXPECT_THAT(sources(dir_.path(), SkippedFolders({"*.coffee/", "x.min.coffee"}, {})),
                UnorderedElementsAreArray<std::string>({"a.coffee", "vendor/v.coffee", "src/vendor/w.coffee",
                                                        "docs/d.coffee", "src/docs/e.coffee", "src/b.coffee",
                                                        "node_modules/n.coffee", "out/keep.coffee",
                                                        "out/drop.coffee"}));
}

// ---- .gitignore files ------------------------------------------------------------

class GitignoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir_.isValid());
        // Checked before any test body, because makeRepository() runs the git program;
        // findExecutable() gives an empty string when it is not on the PATH.
        if (QStandardPaths::findExecutable(QStringLiteral("git")).isEmpty())
            TORVANE_MISSING_TOOL() << "git must be installed to make the repositories these tests read";
    }

    QString repository() const { return dir_.filePath(QStringLiteral("repo")); }
    // The listed folder as bytes in the file system's encoding, the form in which both the rule
    // and the walk are given it.
    QByteArray listed() const { return QFile::encodeName(repository() + QStringLiteral("/app")); }

    // A repository whose .gitignore files speak of the listed folder app/,
    // one of its sub-folders, in every way git has.
    void makeRepository() const
    {
        QProcess git;
        git.start(QStringLiteral("git"), {QStringLiteral("init"), QStringLiteral("-q"), repository()});
        // This is also false when git could not be started at all, hence errorString(). Having
        // finished is not having succeeded, so the exit code is checked on its own.
        ASSERT_TRUE(git.waitForFinished(60000)) << git.errorString().toStdString();
        ASSERT_EQ(git.exitCode(), 0) << git.readAllStandardError().toStdString();
        // The patterns with an inner or leading slash are anchored at the repository's top, not at
        // app/: "/top-only/" says nothing of app/top-only, while "app/anchored.coffee" names that
        // one file.
        write(".gitignore", "*.log\n!important.log\n/top-only/\nbuild/\napp/anchored.coffee\n");
        write(".git/info/exclude", "excluded.coffee\n");
        write("app/.gitignore", "*.gen.coffee\n!kept.gen.coffee\ngenerated.coffee\n/own/\n");
        // Empty files will do, since only names and places count. Most patterns get a file they
        // should take and a near miss they should not.
        for (const char *file :
             {"app/debug.log", "app/important.log", "app/x.gen.coffee", "app/lib/kept.gen.coffee",
              "app/generated.coffee", "app/lib/generated.coffee", "app/lib/kept.coffee",
              "app/top-only/t.coffee", "app/build/b.coffee", "app/anchored.coffee", "app/lib/anchored.coffee",
              "app/excluded.coffee", "app/own/o.coffee", "app/lib/own/p.coffee"})
            write(file, "");
    }

    // Makes missing folders itself, so it also works where git init never ran, which the last test
    // relies on. The file is closed when out goes away, so its content is on hand for whatever
    // reads it next.
    void write(const char *relative, const QByteArray &content) const
    {
        const QString path = repository() + QLatin1Char('/') + QString::fromLatin1(relative);
        ASSERT_TRUE(QDir().mkpath(QFileInfo(path).path()));
        QFile out(path);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(content);
    }

    QTemporaryDir dir_;
};

TEST_F(GitignoreTest, FollowsGitsOwnRulesForAFolderBelowTheRepositorysTop)
{
    makeRepository();
    const SkippedFolders skipped({}, listed());
    // The message after << is only evaluated when the expectation fails, that is when there is a
    // problem to print, so the empty optional is not dereferenced.
    EXPECT_FALSE(skipped.gitignoreProblem().has_value()) << skipped.gitignoreProblem()->toStdString();
    // Paths here are relative to app/, although some of the patterns that decide them are written
    // from the repository's top.
    const struct {
        const char *path;
        bool isFolder;
        bool skipped;
    } cases[] = {
        {"debug.log", file, true},            // from the top's .gitignore
        {"important.log", file, false},       // let in again by it
        {"x.gen.coffee", file, true},         // from the nested one
        {"lib/kept.gen.coffee", file, false}, // let in again by it
        {"generated.coffee", file, true},     //
        {"lib/generated.coffee", file, true}, // at any depth below it
        {"lib/kept.coffee", file, false},     //
        {"top-only", folder, false},          // anchored at the top, not here
        {"build", folder, true},              // folders only
        {"anchored.coffee", file, true},      // anchored at the top, through app/
        {"lib/anchored.coffee", file, false}, //
        {"own", folder, true},                // anchored at app/
        {"lib/own", folder, false},           //
        {"excluded.coffee", file, true},      // .git/info/exclude
        {"", folder, false},                  // the listed folder itself
    };
    for (const auto &c : cases)
        EXPECT_EQ(skipped.skips(c.path, c.isFolder), c.skipped) << c.path;

    // The user's own list is asked first, so a "!" of theirs lets in what a
    // .gitignore leaves out.
    EXPECT_FALSE(SkippedFolders({"!build/"}, listed()).skips("build", folder));
    // No ignore file speaks of lib, so only the user's pattern can close it: the two sources add
    // up.
    EXPECT_TRUE(SkippedFolders({"lib/"}, listed()).skips("lib", folder));
}

TEST_F(GitignoreTest, TheScanWalkLeavesOutWhatTheGitignoreFilesIgnore)
{
    makeRepository();
    std::vector<std::string> found;
    PosixFileSystem().enumerate(listed(), ".coffee", SkippedFolders({"node_modules"}, listed()),
                                [&](std::string_view path, const FileTime &) { found.emplace_back(path); });
    // Of the 14 files made, 12 have the ending, and 7 of those are ignored by name or by a folder
    // above them, which leaves these 5. important.log is let in by its .gitignore but lacks the
    // ending.
    EXPECT_THAT(found, UnorderedElementsAreArray<std::string>({"lib/kept.coffee", "lib/kept.gen.coffee",
                                                               "top-only/t.coffee", "lib/anchored.coffee",
                                                               "lib/own/p.coffee"}));
}

TEST_F(GitignoreTest, AnswersTheSameFromSeveralThreadsAtOnce)
{
    makeRepository();
    const SkippedFolders skipped({}, listed());
    std::vector<std::thread> threads;
    // One counter for each thread, sized before the first one starts: no two threads write the
    // same element, and the vector does not move its elements while they run.
    std::vector<int> wrong(4, 0);
    for (std::size_t t = 0; t < wrong.size(); ++t) {
        // t is captured by value because the loop changes it while the threads run. The rest is
        // captured by reference and outlives them, thanks to the joins below.
        threads.emplace_back([&, t] {
            for (int round = 0; round < 200; ++round) {
                // Each wrong answer adds one, so a thread could count up to 600 in its 200 rounds.
                // The third question goes to a fresh copy, so copying the rule is tried while
                // other threads are asking the original.
                wrong[t] += !skipped.skips("debug.log", file) + skipped.skips("important.log", file) +
                            !SkippedFolders(skipped).skips("build", folder);
            }
        });
    }
    // The counters may only be read once every thread has ended, and destroying a std::thread that
    // was not joined would end the program.
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_THAT(wrong, ::testing::Each(0));
}

TEST_F(GitignoreTest, AFolderInNoRepositorySaysSoAndSkipsNothingByGitignore)
{
    // Git init is not run here, so these are plain files. The test counts on the temporary folder
    // not lying inside some other repository.
    write("plain/debug.log", "");
    write("plain/.gitignore", "*.log\n");
    const QByteArray plain = QFile::encodeName(repository() + QStringLiteral("/plain"));
    const SkippedFolders skipped({"vendor"}, plain);
    // Fatal, because the lines below dereference the optional.
    ASSERT_TRUE(skipped.gitignoreProblem().has_value());
    EXPECT_THAT(skipped.gitignoreProblem()->toStdString(),
                ::testing::EndsWith("is not in a git repository, so its .gitignore files are not read"));
    EXPECT_THAT(skipped.gitignoreProblem()->toStdString(), ::testing::HasSubstr("plain"));
    // The name fits "*.log" in the .gitignore beside it, yet stays in, as the message says.
    EXPECT_FALSE(skipped.skips("debug.log", file));
    EXPECT_TRUE(skipped.skips("vendor", folder)) << "the rest of the rule holds";
    // With no folder given there is nothing to look up, and so no problem to report.
    EXPECT_FALSE(SkippedFolders({"vendor"}, {}).gitignoreProblem().has_value());
}

} // namespace
