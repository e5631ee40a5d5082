// The deep walk under the scans, on real folders: which entries it examines
// and walks into by the type their directory gives, the same with no types at
// all (as some file systems give their directories), and trees deeper than
// the descriptors the process may open.
#include "platform/files/TreeWalk.h"

#include <QFile>
#include <QTemporaryDir>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

namespace {

using ::testing::ElementsAreArray;

// Directory records without their types: every entry reads as DT_UNKNOWN, so
// the walk has to ask the file system what each one is.
class TypelessReader : public DirectoryReader {
public:
    bool next(Entry &entry)
    {
        if (!DirectoryReader::next(entry))
            return false;
        entry.type = DT_UNKNOWN;
        return true;
    }
};

template <class Reader> struct Walked {
    std::map<std::string, FileTime> visited;
    std::vector<std::string> order;
    std::size_t met = 0;

    explicit Walked(const std::string &root, std::string_view ending = ".coffee")
    {
        const FileSystem::Visitor visit = [this](std::string_view path, const FileTime &modified) {
            order.emplace_back(path);
            visited.emplace(std::string(path), modified);
        };
        TreeWalk<Reader> walk(ending, SkippedFolders(), visit);
        met = walk.run(root.c_str());
    }
};

int openDescriptors()
{
    int count = 0;
    for (int fd = 0; fd < 4096; ++fd)
        count += ::fcntl(fd, F_GETFD) != -1;
    return count;
}

// The lowest limit on descriptors that leaves the process exactly spare of
// them free.
rlim_t limitLeaving(int spare)
{
    int fd = 0;
    for (int free = 0;; ++fd) {
        if (::fcntl(fd, F_GETFD) == -1 && ++free == spare)
            return rlim_t(fd) + 1;
    }
}

// Removes everything below root, holding two descriptors at most: a tree
// deeper than a path may be long cannot be removed by its paths.
void removeBelow(const std::string &root)
{
    for (;;) {
        int parent = -1;
        int current = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (current < 0)
            return;
        std::string name;
        for (;;) {
            DirectoryReader reader;
            std::string folder;
            if (reader.openAt(current, ".")) {
                DirectoryReader::Entry entry;
                while (reader.next(entry)) {
                    if (reader.isDirectory(entry)) {
                        folder = entry.name;
                        break;
                    }
                    ::unlinkat(current, entry.name, 0);
                }
            }
            if (folder.empty())
                break;
            const int child =
                ::openat(current, folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child < 0)
                break;
            if (parent >= 0)
                ::close(parent);
            parent = current;
            current = child;
            name = folder;
        }
        ::close(current);
        if (parent < 0)
            return;
        ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
        ::close(parent);
    }
}

template <class Reader> class TreeWalkTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir_.isValid()); }
    void TearDown() override { removeBelow(root()); }

    std::string root() const { return QFile::encodeName(dir_.path()).toStdString(); }
    std::string at(const std::string &relative) const { return root() + "/" + relative; }

    void makeDirectory(const std::string &relative) { ASSERT_EQ(::mkdir(at(relative).c_str(), 0755), 0); }
    void makeFile(const std::string &relative)
    {
        const int fd = ::open(at(relative).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << relative;
        ::close(fd);
    }
    void makeLink(const std::string &target, const std::string &relative)
    {
        ASSERT_EQ(::symlink(target.c_str(), at(relative).c_str()), 0);
    }
    // A date of its own for every entry, the link's own for a link.
    void date(const std::string &relative, FileTime time)
    {
        const timespec times[2] = {{time.seconds, time.nanoseconds}, {time.seconds, time.nanoseconds}};
        ASSERT_EQ(::utimensat(AT_FDCWD, at(relative).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    }

    // levels folders one inside the other, each named folder, each holding
    // two sources (one made before its sub-folder and one after, so that
    // whatever order the directory gives, sources come after the sub-folder
    // in some of them) and a file of another name; the deepest holds
    // deep.coffee. The sources at depth d are dated d seconds.
    std::map<std::string, FileTime> makeDeepTree(int levels, const std::string &folder)
    {
        std::map<std::string, FileTime> sources;
        int fd = ::open(root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        std::string path;
        auto file = [&](const char *name, int depth) {
            const int made = ::openat(fd, name, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            ::close(made);
            const timespec times[2] = {{depth, 0}, {depth, 0}};
            ::utimensat(fd, name, times, 0);
            if (std::string_view(name).ends_with(".coffee"))
                sources[path + name] = FileTime{depth, 0};
        };
        for (int depth = 0; depth < levels && fd >= 0; ++depth) {
            file("first.coffee", depth);
            ::mkdirat(fd, folder.c_str(), 0755);
            file("second.coffee", depth);
            file("notes.txt", depth);
            const int child = ::openat(fd, folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            ::close(fd);
            fd = child;
            path += folder + "/";
        }
        file("deep.coffee", levels);
        ::close(fd);
        return sources;
    }

    QTemporaryDir dir_;
};

using Readers = ::testing::Types<DirectoryReader, TypelessReader>;
class ReaderNames {
public:
    template <class T> static std::string GetName(int)
    {
        return std::is_same_v<T, DirectoryReader> ? "TypesFromTheDirectory" : "NoTypesInTheDirectory";
    }
};
TYPED_TEST_SUITE(TreeWalkTest, Readers, ReaderNames);

TYPED_TEST(TreeWalkTest, VisitsEveryEntryWithTheEndingByItsOwnDateAndWalksIntoFoldersOnly)
{
    QTemporaryDir elsewhere;
    ASSERT_TRUE(elsewhere.isValid());
    const std::string outside = QFile::encodeName(elsewhere.path()).toStdString();
    ASSERT_EQ(::mkdir((outside + "/folder").c_str(), 0755), 0);
    ASSERT_EQ(::close(::open((outside + "/folder/beyond.coffee").c_str(), O_WRONLY | O_CREAT, 0644)), 0);

    this->makeFile("a.coffee");
    this->makeFile("notes.txt");
    this->makeDirectory("lib");
    this->makeFile("lib/b.coffee");
    this->makeFile("lib/b.js");
    this->makeDirectory("x.coffee");
    this->makeFile("x.coffee/inner.coffee");
    this->makeLink(this->at("notes.txt"), "file-link.coffee");
    this->makeLink(outside + "/folder", "folder-link.coffee");
    this->makeLink(outside + "/folder", "folder-link");
    this->makeLink("missing", "dangling.coffee");
    ASSERT_EQ(::mkfifo(this->at("pipe.coffee").c_str(), 0644), 0);
    const std::map<std::string, FileTime> expected{
        {"a.coffee", {1, 1}},        {"lib/b.coffee", {2, 2}},     {"x.coffee/inner.coffee", {3, 3}},
        {"x.coffee", {4, 4}},        {"file-link.coffee", {5, 5}}, {"folder-link.coffee", {6, 6}},
        {"dangling.coffee", {7, 7}}, {"pipe.coffee", {8, 8}},
    };
    for (const auto &[path, time] : expected)
        this->date(path, time);
    const int descriptorsBefore = openDescriptors();

    const Walked<TypeParam> walked(this->root());

    EXPECT_EQ(walked.visited, expected);
    EXPECT_EQ(walked.met, 12u) << "every entry is met, visited or not";
    EXPECT_EQ(walked.order.size(), expected.size()) << "each once";
    const auto position = [&](const std::string &path) {
        return std::find(walked.order.begin(), walked.order.end(), path) - walked.order.begin();
    };
    EXPECT_LT(position("x.coffee"), position("x.coffee/inner.coffee")) << "a folder before what it holds";
    EXPECT_EQ(openDescriptors(), descriptorsBefore);
}

TYPED_TEST(TreeWalkTest, AnEmptyEndingVisitsEveryEntry)
{
    this->makeFile("a.coffee");
    this->makeDirectory("lib");
    this->makeFile("lib/b.js");
    this->makeLink("lib", "alias");
    const Walked<TypeParam> walked(this->root(), "");
    std::vector<std::string> paths;
    for (const auto &[path, time] : walked.visited)
        paths.push_back(path);
    EXPECT_THAT(paths, ElementsAreArray({"a.coffee", "alias", "lib", "lib/b.js"}));
    EXPECT_EQ(walked.met, 4u);
}

// Run in a child that lowers its own limit: the walk gives descriptors up as
// it goes deeper and takes them again, by paths longer than the kernel takes
// in one piece, on the way back up.
template <class Reader>
void walkUnderLimit(const std::string &root, const std::map<std::string, FileTime> &sources,
                    std::size_t entries, bool tight)
{
    // Counted here, in the child, which holds descriptors of its own.
    const rlim_t limit = tight ? limitLeaving(3) : 64;
    const rlimit lowered{limit, limit};
    if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) {
        std::fprintf(stderr, "setrlimit failed\n");
        std::_Exit(2);
    }
    const Walked<Reader> walked(root);
    std::size_t wrong = 0;
    for (const auto &[path, time] : sources) {
        const auto found = walked.visited.find(path);
        wrong += found == walked.visited.end() || found->second != time;
    }
    std::fprintf(stderr,
                 "%zu of %zu sources visited, %zu missing or misdated, %zu visits, %zu of %zu entries met\n",
                 walked.visited.size(), sources.size(), wrong, walked.order.size(), walked.met, entries);
    std::_Exit(0);
}

TYPED_TEST(TreeWalkTest, ATreeDeeperThanTheDescriptorLimitIsWalkedWhole)
{
    constexpr int levels = 400;
    const std::map<std::string, FileTime> sources = this->makeDeepTree(levels, "level-folder");
    ASSERT_GT(levels * 13, PATH_MAX) << "the deepest folders lie further than one path can reach";
    const std::size_t entries = std::size_t(levels) * 4 + 1;
    char expected[200];
    std::snprintf(expected, sizeof expected,
                  "%zu of %zu sources visited, 0 missing or misdated, %zu visits, %zu of %zu entries met",
                  sources.size(), sources.size(), sources.size(), entries, entries);

    // Well above the walk's own bound, and as tight as a walk can be: room
    // for the root, the folder being read and the one it opens.
    for (const bool tight : {false, true}) {
        EXPECT_EXIT(walkUnderLimit<TypeParam>(this->root(), sources, entries, tight),
                    ::testing::ExitedWithCode(0), expected)
            << (tight ? "three descriptors to spare" : "a limit of 64");
    }
}

} // namespace
