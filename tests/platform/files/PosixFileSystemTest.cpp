/*
 * Checks PosixFileSystem against a real tree on disk: how enumerate walks it, and what exists and
 * isDirectory answer for a path. A test builds its tree with the fixture's make and setTime
 * helpers, which take paths relative to the temporary folder and call the system directly. It then
 * runs enumerate through walk, which gathers path and date in the order they were visited, or
 * through paths, which keeps the paths alone. Two tests pass enumerate a visitor of their own that
 * changes the tree while the walk is under way. The existence cases at the end reuse the fixture
 * with a table of paths.
 */
#include "platform/files/PosixFileSystem.h"

#include "support/TemporaryFolder.h"

#include <QDir>
#include <QFile>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;

struct Entry {
    std::string path;
    FileTime modified;
};

// A real tree in a temporary folder, made and inspected with raw bytes.
class PosixFileSystemTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir_.isValid()); }

    QByteArray root() const { return QFile::encodeName(dir_.path()); }
    // Joins with a slash whatever it is given, so an empty relative path yields the root followed
    // by a slash, not an empty path.
    QByteArray at(const QByteArray &relative) const { return root() + "/" + relative; }

    // Makes one level per call, so parents come first: "lib", then "lib/deep". A failed ASSERT
    // leaves the helper but not the calling test, which runs on with the failure recorded.
    void makeDirectory(const QByteArray &relative) { ASSERT_EQ(mkdir(at(relative).constData(), 0755), 0); }
    void makeFile(const QByteArray &relative)
    {
        const int fd = open(at(relative).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << relative.constData();
        close(fd);
    }
    // The target is stored as written and need not exist. Unlike the link's own name it is not put
    // under the root: a relative target is resolved from the folder holding the link.
    void makeLink(const QByteArray &target, const QByteArray &relative)
    {
        ASSERT_EQ(symlink(target.constData(), at(relative).constData()), 0);
    }
    void setTime(const QByteArray &relative, FileTime time, int flags = 0)
    {
        // The pair is access time, then modification time; both get the same value. With flags 0 a
        // link is followed and its target dated.
        const timespec times[2] = {{time.seconds, time.nanoseconds}, {time.seconds, time.nanoseconds}};
        ASSERT_EQ(utimensat(AT_FDCWD, at(relative).constData(), times, flags), 0);
    }

    std::vector<Entry> walk(const QByteArray &from) const
    {
        std::vector<Entry> entries;
        files_.enumerate(from, "", SkippedFolders(), [&](std::string_view path, const FileTime &modified) {
            entries.push_back({std::string(path), modified});
        });
        return entries;
    }
    std::vector<std::string> paths(const QByteArray &from) const
    {
        std::vector<std::string> result;
        for (const Entry &entry : walk(from))
            result.push_back(entry.path);
        return result;
    }
    // A path that is not in the list gives the list's size, which is greater than any real index.
    // An order check alone would therefore pass with its right-hand path missing, so compare the
    // contents too.
    static std::size_t indexOf(const std::vector<std::string> &list, const std::string &path)
    {
        return std::find(list.begin(), list.end(), path) - list.begin();
    }

    TemporaryFolder dir_;
    PosixFileSystem files_;
};

TEST_F(PosixFileSystemTest, YieldsEveryEntryAtEveryDepthOnceWithRelativePaths)
{
    makeFile("a.coffee");
    makeFile(".hidden");
    makeDirectory("lib");
    makeFile("lib/b.coffee");
    makeDirectory("lib/deep");
    makeDirectory("lib/deep/er");
    makeFile("lib/deep/er/c.txt");
    makeDirectory("empty");

    const std::vector<std::string> found = paths(root());
    EXPECT_THAT(found, UnorderedElementsAreArray<std::string>({"a.coffee", ".hidden", "lib", "lib/b.coffee",
                                                               "lib/deep", "lib/deep/er", "lib/deep/er/c.txt",
                                                               "empty"}));
    // A directory comes before everything inside it.
    EXPECT_LT(indexOf(found, "lib"), indexOf(found, "lib/b.coffee"));
    EXPECT_LT(indexOf(found, "lib"), indexOf(found, "lib/deep"));
    EXPECT_LT(indexOf(found, "lib/deep"), indexOf(found, "lib/deep/er"));
    EXPECT_LT(indexOf(found, "lib/deep/er"), indexOf(found, "lib/deep/er/c.txt"));
}

// A link given as the root is followed, whereas links met inside the tree are not. The root itself
// is not among the paths.
TEST_F(PosixFileSystemTest, RootGivenWithTrailingSlashOrThroughALinkGivesTheSamePaths)
{
    makeDirectory("tree");
    makeFile("tree/x.coffee");
    makeLink(at("tree"), "link");
    EXPECT_THAT(paths(at("tree/")), ElementsAre("x.coffee"));
    EXPECT_THAT(paths(at("link")), ElementsAre("x.coffee"));
}

TEST_F(PosixFileSystemTest, DatesAtFullResolutionAndTheLinksOwnDate)
{
    makeFile("old.coffee");
    makeFile("new.coffee");
    makeDirectory("dir");
    makeLink("new.coffee", "link.coffee");
    // One day before the epoch plus a nanosecond: the seconds are negative while the nanoseconds
    // still count upwards from zero.
    setTime("old.coffee", {-86'400, 1});                 // before 1970
    // Beyond 2'147'483'647, the largest signed 32-bit count of seconds, with the largest
    // nanosecond part a date can have.
    setTime("new.coffee", {4'102'444'800, 999'999'999}); // 2100
    setTime("dir", {1'700'000'000, 123'456'789});
    // Without the flag this would redate new.coffee through the link, and both expectations would
    // fail.
    setTime("link.coffee", {1'600'000'000, 42}, AT_SYMLINK_NOFOLLOW);

    std::map<std::string, FileTime> dates;
    for (const Entry &entry : walk(root()))
        dates[entry.path] = entry.modified;
    EXPECT_EQ(dates["old.coffee"], (FileTime{-86'400, 1}));
    EXPECT_EQ(dates["new.coffee"], (FileTime{4'102'444'800, 999'999'999}));
    EXPECT_EQ(dates["dir"], (FileTime{1'700'000'000, 123'456'789}));
    EXPECT_EQ(dates["link.coffee"], (FileTime{1'600'000'000, 42}));
}

TEST_F(PosixFileSystemTest, DirectoryLinksAreYieldedButNotWalkedIntoSoLoopsEnd)
{
    makeDirectory("real");
    makeFile("real/inside.coffee");
    makeLink("real", "alias");
    // Resolved from inside "real", so it leads back to the root; a walk that followed it would
    // meet "real" again without end.
    makeLink("..", "real/up");
    makeLink("loop", "loop"); // a link to itself
    makeLink("missing", "dangling.coffee");

    EXPECT_THAT(paths(root()),
                UnorderedElementsAreArray<std::string>(
                    {"real", "real/inside.coffee", "real/up", "alias", "loop", "dangling.coffee"}));
}

TEST_F(PosixFileSystemTest, NamesThatAreNotUtf8ArriveAsTheirBytes)
{
    // A hex escape takes in all hex digits after it, so the space behind \xe9 also ends that
    // escape. The quotes and $(x) must come through unchanged as well.
    const QByteArray name("caf\xe9 \xff$(x) \"q\".coffee");
    makeFile(name);
    makeDirectory("\xc3\xa9t\xc3\xa9");
    makeFile("\xc3\xa9t\xc3\xa9/" + name);
    EXPECT_THAT(paths(root()),
                UnorderedElementsAreArray<std::string>(
                    {name.toStdString(), "\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9/" + name.toStdString()}));
}

TEST_F(PosixFileSystemTest, RootThatIsMissingAFileEmptyOrCutByANulYieldsNothing)
{
    makeFile("plain");
    EXPECT_THAT(walk(at("nothing-here")), IsEmpty());
    EXPECT_THAT(walk(at("plain")), IsEmpty());
    EXPECT_THAT(walk(QByteArray()), IsEmpty());
    // The explicit length keeps the NUL in the array. Handed on as a C string, the path would end
    // at the root, which exists and holds "plain", so the walk would wrongly list that.
    EXPECT_THAT(walk(root() + QByteArray("\0/x", 3)), IsEmpty());
}

// The compiler writes its output next to the source while the walk is inside
// that directory; more entries than one read of the directory returns.
TEST_F(PosixFileSystemTest, VisitorThatAddsFilesToTheDirectoryBeingReadSeesEveryOriginalEntryOnce)
{
    std::vector<std::string> originals;
    for (int i = 0; i < 3000; ++i) {
        const std::string name = "source-with-a-longish-name-" + std::to_string(i) + ".coffee";
        makeFile(QByteArray::fromStdString(name));
        originals.push_back(name);
    }
    std::map<std::string, int> seen;
    files_.enumerate(root(), "", SkippedFolders(), [&](std::string_view path, const FileTime &) {
        ++seen[std::string(path)];
        if (path.ends_with(".coffee")) {
            // The view's length is passed along because a string_view need not end in a NUL. The
            // new name ends in ".coffee.js", so meeting it later in the walk creates no further
            // file.
            const QByteArray output = at(QByteArray(path.data(), qsizetype(path.size())) + ".js");
            const int fd = open(output.constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            if (fd >= 0)
                close(fd);
        }
    });
    // Looking up a name that was not visited inserts it with count 0, so a missed entry fails here
    // too.
    for (const std::string &name : originals)
        EXPECT_EQ(seen[name], 1) << name;
    // Takes in the added outputs: whether the walk meets them is left open, but none may come
    // twice.
    for (const auto &[path, count] : seen)
        EXPECT_EQ(count, 1) << path;
}

TEST_F(PosixFileSystemTest, EntriesThatVanishMidWalkAreLeftOut)
{
    makeDirectory("first");
    makeDirectory("second");
    for (int i = 0; i < 50; ++i) {
        makeFile("first/f" + QByteArray::number(i));
        makeFile("second/s" + QByteArray::number(i));
    }
    std::vector<std::string> found;
    bool removed = false;
    files_.enumerate(root(), "", SkippedFolders(), [&](std::string_view path, const FileTime &) {
        found.emplace_back(path);
        if (!removed) {
            // Whichever folder comes first takes the other one's contents away.
            removed = true;
            // Right for the first visit alone, hence the flag: for a later path such as "first/f0"
            // this would choose "first" and delete the folder being walked.
            const QByteArray other = path == "first" ? "second" : "first";
            QDir(QFile::decodeName(at(other))).removeRecursively();
        }
    });
    EXPECT_EQ(found.size(), 51u) << "the first folder, its 50 files, and nothing of the removed one";
}

// Permissions do not stop root, so where the tests run as root the walk runs
// with the effective user of nobody, and takes root back afterwards.
TEST_F(PosixFileSystemTest, UnreadableSubFolderIsLeftOutSilently)
{
    makeDirectory("open");
    makeFile("open/a.coffee");
    makeDirectory("locked");
    makeFile("locked/secret.coffee");
    ASSERT_EQ(chmod(at("locked").constData(), 0), 0);
    // The walk may run as nobody, who must be able to enter and read the root itself.
    ASSERT_EQ(chmod(root().constData(), 0755), 0);

    const bool asRoot = geteuid() == 0;
    if (asRoot)
        ASSERT_EQ(seteuid(65534), 0);
    // Collected now but compared after root and the permissions are restored, so a mismatch cannot
    // leave the process or folder changed. Just the effective user is switched, which is what
    // allows the return to root.
    const std::vector<std::string> found = paths(root());
    if (asRoot)
        ASSERT_EQ(seteuid(0), 0);
    chmod(at("locked").constData(), 0755); // so the temporary folder can go

    EXPECT_THAT(found, UnorderedElementsAreArray<std::string>({"open", "open/a.coffee", "locked"}));
}

struct ExistsCase {
    const char *name;
    QByteArray path; // relative to the tree; empty means the empty path itself
    bool exists;
    bool isDirectory;
};

// Test names and failure messages show the case by its name.
void PrintTo(const ExistsCase &c, std::ostream *out)
{
    *out << c.name;
}

// WithParamInterface adds the parameter alone; TestWithParam would bring in a second
// ::testing::Test base beside the fixture's.
class PosixFileSystemExistsTest : public PosixFileSystemTest,
                                  public ::testing::WithParamInterface<ExistsCase> {};

TEST_P(PosixFileSystemExistsTest, LinksCountByTheirTarget)
{
    makeFile("file");
    makeDirectory("dir");
    makeLink("file", "link-to-file");
    makeLink("dir", "link-to-dir");
    makeLink("gone", "dangling");
    const ExistsCase &c = GetParam();
    // Sent through at(), the empty path would become the root with a slash, an existing directory,
    // and the EmptyPath case would fail.
    const QByteArray path = c.path.isEmpty() ? QByteArray() : at(c.path);
    EXPECT_EQ(files_.exists(path), c.exists);
    EXPECT_EQ(files_.isDirectory(path), c.isDirectory);
}

INSTANTIATE_TEST_SUITE_P(Kinds, PosixFileSystemExistsTest,
                         ::testing::Values(ExistsCase{"File", "file", true, false},
                                           ExistsCase{"Directory", "dir", true, true},
                                           ExistsCase{"DirectoryWithSlash", "dir/", true, true},
                                           ExistsCase{"LinkToFile", "link-to-file", true, false},
                                           ExistsCase{"LinkToDirectory", "link-to-dir", true, true},
                                           ExistsCase{"DanglingLink", "dangling", false, false},
                                           ExistsCase{"Missing", "missing", false, false},
                                           ExistsCase{"UnderAFile", "file/x", false, false},
                                           ExistsCase{"EmptyPath", "", false, false}),
                         [](const ::testing::TestParamInfo<ExistsCase> &info) {
                             // GoogleTest needs these names unique and made of letters, digits or
                             // underscores, so the paths themselves would not do.
                             return std::string(info.param.name);
                         });

} // namespace
