// The walk shared out over threads, on real folders: whatever the number of
// threads and the rule of skipped folders, it lists what one TreeWalk visits,
// in the same order, with the same folders it could not read, also where the
// folders it hands out lie further than one path reaches and where the
// descriptors run out.
#include "platform/files/ParallelTreeWalk.h"

#include "platform/files/TreeWalk.h"

#include <QFile>
#include <QTemporaryDir>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <limits.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::Not;

struct Walk {
    std::vector<std::string> entries;
    std::vector<FileTime> dates;
    std::vector<UnreadableFolder> unreadable;
    std::size_t met = 0;
};

Walk oneWalk(const std::string &root, const SkippedFolders &skipped)
{
    Walk walk;
    const FileSystem::Visitor visit = [&walk](std::string_view path, const FileTime &time) {
        walk.entries.emplace_back(path);
        walk.dates.push_back(time);
    };
    TreeWalk<DirectoryReader> tree(".coffee", skipped, visit);
    walk.met = tree.run(root.c_str());
    walk.unreadable = tree.takeUnreadable();
    return walk;
}

Walk sharedWalk(const std::string &root, const SkippedFolders &skipped, int threads)
{
    TreeListing listing = ParallelTreeWalk::run(QByteArray::fromStdString(root), ".coffee", skipped, threads);
    Walk walk;
    for (const WalkedEntry &entry : listing.entries) {
        walk.entries.push_back(entry.relativePath);
        walk.dates.push_back(entry.modified);
    }
    walk.unreadable = listing.summary.unreadable;
    walk.met = listing.summary.met;
    return walk;
}

void expectSameWalk(const Walk &shared, const Walk &one)
{
    EXPECT_THAT(shared.entries, ElementsAreArray(one.entries));
    EXPECT_THAT(shared.dates, ElementsAreArray(one.dates));
    EXPECT_THAT(shared.unreadable, ElementsAreArray(one.unreadable));
    EXPECT_EQ(shared.met, one.met);
}

// Folders made and entered by descriptor: a path below a long root need not
// fit in one path.
class Maker {
public:
    explicit Maker(const std::string &root) : fd_(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
    Maker(const Maker &parent, const std::string &name)
    {
        ::mkdirat(parent.fd_, name.c_str(), 0755);
        fd_ = ::openat(parent.fd_, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    ~Maker() { ::close(fd_); }
    Maker(const Maker &) = delete;
    Maker &operator=(const Maker &) = delete;

    // Dated by a number of its own, so that a misplaced date shows.
    void file(const std::string &name, int seconds) const
    {
        ::close(::openat(fd_, name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        const timespec times[2] = {{seconds, 0}, {seconds, 0}};
        ::utimensat(fd_, name.c_str(), times, AT_SYMLINK_NOFOLLOW);
    }
    void link(const std::string &target, const std::string &name) const
    {
        EXPECT_EQ(::symlinkat(target.c_str(), fd_, name.c_str()), 0) << name;
    }
    void lock(const std::string &name) const { EXPECT_EQ(::fchmodat(fd_, name.c_str(), 0, 0), 0) << name; }

private:
    int fd_ = -1;
};

// Three folders in every folder down to depth levels, each holding a source,
// a file of another name and, on some, a source the patterns below leave
// out; at depth 3 a folder whose name is a source's, a node_modules, and a
// link to a folder under a source's name. Folders named in locked are made
// unreadable.
int growTree(const Maker &folder, int depth, int levels, const std::string &name, int &stamp,
             std::vector<std::string> &locked, const std::string &relative)
{
    folder.file("s-" + name + ".coffee", ++stamp);
    folder.file("readme.md", ++stamp);
    if (depth % 2 == 0)
        folder.file("deep-" + name + ".coffee", ++stamp);
    if (depth == 3) {
        const Maker named(folder, "pkg.coffee");
        named.file("inside.coffee", ++stamp);
        const Maker packages(folder, "node_modules");
        packages.file("dependency.coffee", ++stamp);
        folder.link(".", "alias.coffee");
    }
    if (depth == levels)
        return stamp;
    for (int i = 0; i < 3; ++i) {
        const std::string child = name + std::to_string(i);
        {
            const Maker below(folder, child);
            growTree(below, depth + 1, levels, child, stamp, locked, relative + child + "/");
        }
        if ((depth == 1 && i == 2) || (depth == 3 && child == "d000")) {
            folder.lock(child);
            locked.push_back(relative + child);
        }
    }
    return stamp;
}

// Removes everything below the folder open on fd by descriptors: a tree
// deeper than a path may be long cannot be removed by its paths.
void removeBelow(int fd)
{
    DirectoryReader reader;
    if (!reader.openAt(fd, "."))
        return;
    DirectoryReader::Entry entry;
    std::vector<std::string> folders;
    while (reader.next(entry)) {
        if (reader.isDirectory(entry))
            folders.emplace_back(entry.name);
        else
            ::unlinkat(fd, entry.name, 0);
    }
    for (const std::string &folder : folders) {
        const int child = ::openat(fd, folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child < 0)
            continue;
        removeBelow(child);
        ::close(child);
        ::unlinkat(fd, folder.c_str(), AT_REMOVEDIR);
    }
}

void removeBelow(const std::string &root)
{
    const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        removeBelow(fd);
        ::close(fd);
    }
}

struct WalkCase {
    const char *name;
    int threads;
    std::vector<std::string> patterns;
};

void PrintTo(const WalkCase &c, std::ostream *out)
{
    *out << c.name;
}

class ParallelTreeWalkTest : public ::testing::TestWithParam<WalkCase> {
protected:
    void SetUp() override { ASSERT_TRUE(dir_.isValid()); }

    std::string root() const { return QFile::encodeName(dir_.path()).toStdString(); }

    QTemporaryDir dir_;
};

// Permissions do not stop root, so where the tests run as root both walks
// run with the effective user of nobody.
TEST_P(ParallelTreeWalkTest, ListsWhatOneWalkVisitsInItsOrder)
{
    std::vector<std::string> locked;
    int stamp = 0;
    {
        const Maker top(root());
        top.file("app.coffee", ++stamp);
        const Maker d(top, "d");
        growTree(d, 1, 5, "d", stamp, locked, "d/");
    }
    const SkippedFolders skipped =
        GetParam().patterns.empty() ? SkippedFolders() : SkippedFolders(GetParam().patterns, {});

    ASSERT_EQ(::chmod(root().c_str(), 0755), 0);
    const bool asRoot = ::geteuid() == 0;
    if (asRoot) {
        ASSERT_EQ(::seteuid(65534), 0);
    }
    const Walk one = oneWalk(root(), skipped);
    const Walk shared = sharedWalk(root(), skipped, GetParam().threads);
    if (asRoot) {
        ASSERT_EQ(::seteuid(0), 0);
    }
    for (const std::string &folder : locked)
        ::chmod((root() + "/" + folder).c_str(), 0755); // so the temporary folder can go

    EXPECT_THAT(one.unreadable, Not(IsEmpty())) << "the tree holds folders no walk can read";
    EXPECT_GT(one.entries.size(), 50u);
    expectSameWalk(shared, one);
}

INSTANTIATE_TEST_SUITE_P(
    ThreadsAndRules, ParallelTreeWalkTest,
    ::testing::Values(WalkCase{"OneThread", 1, {}}, WalkCase{"TwoThreads", 2, {}},
                      WalkCase{"FourThreads", 4, {}}, WalkCase{"MoreThreadsThanFolders", 64, {}},
                      // Judged by the whole path below the listed folder, the
                      // handed-out folders' paths included.
                      WalkCase{"PatternsByPath", 4, {"d/d0/d01/d010/", "deep-*.coffee", "!deep-d2*.coffee"}},
                      WalkCase{"PatternsByPathOneThread", 1, {"d/d0/d01/d010/", "deep-*.coffee"}}),
    [](const ::testing::TestParamInfo<WalkCase> &info) { return std::string(info.param.name); });

// The folders to hand out lie further than the kernel takes in one path: they
// are walked into from their parents, and none is taken for unreadable.
TEST_F(ParallelTreeWalkTest, ARootTooLongToReachItsDeepFoldersByPathIsWalkedWhole)
{
    const std::string longName(200, 'n');
    std::string longRoot = root();
    {
        const Maker top(root());
        std::vector<std::unique_ptr<Maker>> chain;
        while (longRoot.size() + longName.size() + 1 < PATH_MAX - 300) {
            chain.push_back(std::make_unique<Maker>(chain.empty() ? top : *chain.back(), longName));
            longRoot += "/" + longName;
        }
        const Maker &base = *chain.back();
        int stamp = 0;
        std::vector<std::string> locked;
        for (int i = 0; i < 2; ++i) {
            const Maker first(base, longName + std::to_string(i));
            const Maker second(first, longName);
            const Maker third(second, longName);
            third.file("far.coffee", ++stamp);
            const Maker fourth(third, "d");
            growTree(fourth, 3, 4, "d", stamp, locked, "");
        }
    }
    ASSERT_LT(longRoot.size(), std::size_t(PATH_MAX));
    const Walk one = oneWalk(longRoot, SkippedFolders());
    EXPECT_THAT(one.unreadable, IsEmpty());
    EXPECT_THAT(one.entries, Not(IsEmpty()));
    expectSameWalk(sharedWalk(longRoot, SkippedFolders(), 4), one);
    removeBelow(root());
}

// Run in a child that lowers its own limit until the threads cannot all hold
// their folders open at once.
void walkShortOfDescriptors(const std::string &root, const Walk &one)
{
    // A sanitizer build checks a thread's type the first time it meets it,
    // through a pipe of its own; with every descriptor taken that check
    // fails, which says nothing of the walk. One walk while descriptors are
    // plenty lets it meet the type first.
    (void)sharedWalk(root, SkippedFolders(), 8);
    int spare = 0;
    rlim_t limit = 0;
    for (int fd = 0; spare < 6; ++fd) {
        if (::fcntl(fd, F_GETFD) == -1)
            ++spare;
        limit = rlim_t(fd) + 1;
    }
    const rlimit lowered{limit, limit};
    if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) {
        std::fprintf(stderr, "setrlimit failed\n");
        std::_Exit(2);
    }
    const Walk shared = sharedWalk(root, SkippedFolders(), 8);
    const bool same = shared.entries == one.entries && shared.dates == one.dates &&
                      shared.unreadable == one.unreadable && shared.met == one.met;
    std::fprintf(stderr, "%s: %zu of %zu entries listed, %zu unreadable\n",
                 same ? "the same walk" : "another walk", shared.entries.size(), one.entries.size(),
                 shared.unreadable.size());
    std::_Exit(0);
}

TEST_F(ParallelTreeWalkTest, ThreadsShortOfDescriptorsStillListTheWholeTree)
{
    std::vector<std::string> locked;
    int stamp = 0;
    {
        const Maker top(root());
        const Maker d(top, "d");
        growTree(d, 1, 6, "d", stamp, locked, "d/");
    }
    for (const std::string &folder : locked)
        ::chmod((root() + "/" + folder).c_str(), 0755);
    const Walk one = oneWalk(root(), SkippedFolders());
    ASSERT_THAT(one.unreadable, IsEmpty());
    EXPECT_EXIT(walkShortOfDescriptors(root(), one), ::testing::ExitedWithCode(0), "the same walk");
}

} // namespace
