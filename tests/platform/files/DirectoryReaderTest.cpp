// The one directory reader every walk goes through, on real folders: which
// names it yields, what it says about their types with and without the
// kernel's help, which folders it opens, and folders that go or that it cannot
// read.
#include "platform/files/DirectoryReader.h"

#include <QByteArray>
#include <QFile>
#include <QTemporaryDir>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace {

using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;

// The helpers are public for the tables of cases, whose lambdas make the entry.
class DirectoryReaderTest : public ::testing::Test {
public:
    void SetUp() override { ASSERT_TRUE(dir_.isValid()); }

    std::string at(const std::string &relative) const
    {
        return QFile::encodeName(dir_.path()).toStdString() + "/" + relative;
    }
    bool makeDirectory(const std::string &relative) const { return ::mkdir(at(relative).c_str(), 0755) == 0; }
    bool makeFile(const std::string &relative) const
    {
        const int fd = ::open(at(relative).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        return fd >= 0 && ::close(fd) == 0;
    }
    bool makeLink(const std::string &target, const std::string &relative) const
    {
        return ::symlink(target.c_str(), at(relative).c_str()) == 0;
    }
    bool makeFifo(const std::string &relative) const { return ::mkfifo(at(relative).c_str(), 0644) == 0; }

    // Every name the reader yields for the folder open in it, in its order.
    static std::vector<std::string> namesIn(DirectoryReader &reader)
    {
        std::vector<std::string> names;
        DirectoryReader::Entry entry;
        while (reader.next(entry))
            names.emplace_back(entry.name);
        return names;
    }

protected:
    QTemporaryDir dir_;
};

TEST_F(DirectoryReaderTest, YieldsEveryNameOnceLeavingOutOnlyDotAndDotDot)
{
    ASSERT_TRUE(makeDirectory("w"));
    for (const char *name : {".hidden", "...", "..x", ".x", "x.", "plain"})
        ASSERT_TRUE(makeFile(std::string("w/") + name)) << name;
    ASSERT_TRUE(makeDirectory("w/.config"));

    DirectoryReader reader;
    ASSERT_TRUE(reader.open(at("w").c_str()));
    EXPECT_THAT(namesIn(reader),
                UnorderedElementsAre(".hidden", "...", "..x", ".x", "x.", "plain", ".config"));
    // And the end stays the end.
    DirectoryReader::Entry entry;
    EXPECT_FALSE(reader.next(entry));
}

// Enough long names that the listing takes several reads of the kernel.
TEST_F(DirectoryReaderTest, AFolderLargerThanOneReadIsYieldedWholeAndOnce)
{
    ASSERT_TRUE(makeDirectory("big"));
    std::vector<std::string> expected;
    for (int i = 0; i < 3000; ++i) {
        expected.push_back("entry-with-a-name-long-enough-to-fill-buffers-" + std::to_string(i));
        ASSERT_TRUE(makeFile("big/" + expected.back()));
    }
    DirectoryReader reader;
    ASSERT_TRUE(reader.open(at("big").c_str()));
    EXPECT_THAT(namesIn(reader), UnorderedElementsAreArray(expected));
}

// A reader is reused from folder to folder; what it still held of the last
// one must not leak into the next.
TEST_F(DirectoryReaderTest, OpeningAnotherFolderMidwayStartsAfresh)
{
    ASSERT_TRUE(makeDirectory("first") && makeDirectory("second"));
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(makeFile("first/f" + std::to_string(i)));
    ASSERT_TRUE(makeFile("second/only"));

    DirectoryReader reader;
    ASSERT_TRUE(reader.open(at("first").c_str()));
    DirectoryReader::Entry entry;
    ASSERT_TRUE(reader.next(entry));
    ASSERT_TRUE(reader.open(at("second").c_str()));
    EXPECT_THAT(namesIn(reader), UnorderedElementsAre("only"));

    const int parent = ::open(QFile::encodeName(dir_.path()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(parent, 0);
    ASSERT_TRUE(reader.openAt(parent, "second"));
    ::close(parent);
    EXPECT_THAT(namesIn(reader), UnorderedElementsAre("only"));

    reader.close();
    EXPECT_FALSE(reader.isOpen());
    EXPECT_FALSE(reader.next(entry));
}

// A walk deeper than it may hold descriptors for lets a level go: the rest
// of the listing must come from memory, whole, after the folder itself has
// gone, and the reader must serve the next folder as before.
TEST_F(DirectoryReaderTest, AReleasedReaderYieldsTheRestOfItsListingWithoutItsDescriptor)
{
    ASSERT_TRUE(makeDirectory("big") && makeDirectory("next") && makeFile("next/only"));
    std::vector<std::string> expected;
    for (int i = 0; i < 3000; ++i) {
        expected.push_back("entry-with-a-name-long-enough-to-fill-buffers-" + std::to_string(i));
        ASSERT_TRUE(makeFile("big/" + expected.back()));
    }
    DirectoryReader reader;
    ASSERT_TRUE(reader.open(at("big").c_str()));
    std::vector<std::string> names;
    DirectoryReader::Entry entry;
    for (int i = 0; i < 10 && reader.next(entry); ++i)
        names.emplace_back(entry.name);
    const int fd = reader.fd();

    ASSERT_TRUE(reader.release());
    EXPECT_FALSE(reader.isOpen());
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "the descriptor is closed";
    for (const std::string &name : expected)
        ASSERT_EQ(::unlink(at("big/" + name).c_str()), 0);
    ASSERT_EQ(::rmdir(at("big").c_str()), 0);
    const std::vector<std::string> rest = namesIn(reader);
    names.insert(names.end(), rest.begin(), rest.end());
    EXPECT_THAT(names, UnorderedElementsAreArray(expected));

    ASSERT_TRUE(reader.open(at("next").c_str()));
    EXPECT_THAT(namesIn(reader), UnorderedElementsAre("only"));
}

TEST_F(DirectoryReaderTest, AFolderRemovedWhileOpenEndsQuietly)
{
    ASSERT_TRUE(makeDirectory("gone") && makeFile("gone/a") && makeFile("gone/b"));
    DirectoryReader reader;
    ASSERT_TRUE(reader.open(at("gone").c_str()));
    ASSERT_EQ(::unlink(at("gone/a").c_str()), 0);
    ASSERT_EQ(::unlink(at("gone/b").c_str()), 0);
    ASSERT_EQ(::rmdir(at("gone").c_str()), 0);
    EXPECT_THAT(namesIn(reader), IsEmpty());
}

// ---- types ------------------------------------------------------------------

struct TypeCase {
    const char *name;
    std::function<bool(const DirectoryReaderTest &)> make; // makes "w/it"
    unsigned char kernelType;
    bool isDirectory;
};

void PrintTo(const TypeCase &c, std::ostream *out)
{
    *out << c.name;
}

class DirectoryReaderTypeTest : public DirectoryReaderTest, public ::testing::WithParamInterface<TypeCase> {};

// tmpfs and ext4 fill in the type; some filesystems leave it DT_UNKNOWN, which
// a hand-made entry stands in for: the answer must be the same either way.
TEST_P(DirectoryReaderTypeTest, TellsAFolderFromEverythingElseLinksNotFollowed)
{
    const TypeCase &c = GetParam();
    ASSERT_TRUE(makeDirectory("w") && makeDirectory("target") && makeFile("target-file"));
    ASSERT_TRUE(c.make(*this));

    DirectoryReader reader;
    ASSERT_TRUE(reader.open(at("w").c_str()));
    DirectoryReader::Entry entry;
    ASSERT_TRUE(reader.next(entry));
    EXPECT_STREQ(entry.name, "it");
    if (entry.type != DT_UNKNOWN) {
        EXPECT_EQ(entry.type, c.kernelType);
    }
    struct stat info {};
    ASSERT_EQ(::lstat(at("w/it").c_str(), &info), 0);
    EXPECT_EQ(entry.inode, info.st_ino);
    EXPECT_EQ(reader.isDirectory(entry), c.isDirectory);

    const DirectoryReader::Entry unknown{entry.name, DT_UNKNOWN, entry.inode};
    EXPECT_EQ(reader.isDirectory(unknown), c.isDirectory);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, DirectoryReaderTypeTest,
    ::testing::Values(
        TypeCase{"Folder", [](auto &t) { return t.makeDirectory("w/it"); }, DT_DIR, true},
        TypeCase{"File", [](auto &t) { return t.makeFile("w/it"); }, DT_REG, false},
        TypeCase{"LinkToFolder", [](auto &t) { return t.makeLink(t.at("target"), "w/it"); }, DT_LNK, false},
        TypeCase{"LinkToFile", [](auto &t) { return t.makeLink(t.at("target-file"), "w/it"); }, DT_LNK,
                 false},
        TypeCase{"DanglingLink", [](auto &t) { return t.makeLink("nowhere", "w/it"); }, DT_LNK, false},
        TypeCase{"Fifo", [](auto &t) { return t.makeFifo("w/it"); }, DT_FIFO, false}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- what opens --------------------------------------------------------------

struct OpenCase {
    const char *name;
    const char *path; // relative to the temporary folder
    int flags;
    bool opens;
};

void PrintTo(const OpenCase &c, std::ostream *out)
{
    *out << c.name;
}

class DirectoryReaderOpenTest : public DirectoryReaderTest, public ::testing::WithParamInterface<OpenCase> {};

// Permissions do not stop root, so where the tests run as root the reader
// opens with the effective user of nobody, and takes root back afterwards.
TEST_P(DirectoryReaderOpenTest, OpensOnlyAFolderItMayRead)
{
    const OpenCase &c = GetParam();
    ASSERT_TRUE(makeDirectory("folder") && makeFile("folder/x") && makeFile("file"));
    ASSERT_TRUE(makeLink(at("folder"), "link") && makeDirectory("locked"));
    ASSERT_EQ(::chmod(at("locked").c_str(), 0), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(dir_.path()).constData(), 0755), 0);

    DirectoryReader reader;
    const bool asRoot = ::geteuid() == 0;
    if (asRoot) {
        ASSERT_EQ(::seteuid(65534), 0);
    }
    const bool opened = reader.open(at(c.path).c_str(), c.flags);
    if (asRoot) {
        ASSERT_EQ(::seteuid(0), 0);
    }
    ::chmod(at("locked").c_str(), 0755); // so the temporary folder can go

    EXPECT_EQ(opened, c.opens);
    EXPECT_EQ(reader.isOpen(), c.opens);
    if (c.opens) {
        EXPECT_THAT(namesIn(reader), UnorderedElementsAre("x"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Paths, DirectoryReaderOpenTest,
    ::testing::Values(OpenCase{"Folder", "folder", 0, true}, OpenCase{"FolderWithSlash", "folder/", 0, true},
                      OpenCase{"LinkToFolder", "link", 0, true},
                      OpenCase{"LinkRefused", "link", O_NOFOLLOW, false}, OpenCase{"File", "file", 0, false},
                      OpenCase{"Missing", "missing", 0, false}, OpenCase{"Unreadable", "locked", 0, false}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
