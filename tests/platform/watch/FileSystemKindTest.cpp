// Which filesystems count as another machine's, where inotify never hears of a
// save and a tree has to be polled: by the kernel's type number, by the FUSE
// type in the mount table, and on this machine's own folders.
#include "platform/watch/FileSystemKind.h"

#include "support/ScratchTree.h"

#include <QFile>

#include <gtest/gtest.h>

#include <ostream>

namespace {

struct KindCase {
    const char *name;
    long long type;
    const char *mountType;
    const char *expected;
};

void PrintTo(const KindCase &c, std::ostream *out)
{
    *out << c.name;
}

class FileSystemKindTest : public ::testing::TestWithParam<KindCase> {};

TEST_P(FileSystemKindTest, TellsRemoteFilesystemsFromLocalOnes)
{
    const KindCase &c = GetParam();
    EXPECT_EQ(FileSystemKind::remoteNameForType(c.type, QLatin1String(c.mountType)).toStdString(),
              c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Types, FileSystemKindTest,
    ::testing::Values(KindCase{"Nfs", 0x6969, "nfs4", "nfs"}, KindCase{"Cifs", 0xFF534D42, "cifs", "cifs"},
                      KindCase{"CifsSignExtended", static_cast<int>(0xFF534D42), "cifs", "cifs"},
                      KindCase{"Smb2", 0xFE534D42, "smb3", "smb2"}, KindCase{"NineP", 0x01021997, "9p", "9p"},
                      KindCase{"Ceph", 0x00C36400, "ceph", "ceph"},
                      KindCase{"Sshfs", 0x65735546, "fuse.sshfs", "fuse.sshfs"},
                      KindCase{"Virtiofs", 0x65735546, "virtiofs", "virtiofs"},
                      KindCase{"LocalFuse", 0x65735546, "fuseblk", ""}, KindCase{"Ext4", 0xEF53, "ext4", ""},
                      KindCase{"Tmpfs", 0x01021994, "tmpfs", ""},
                      KindCase{"Overlay", 0x794C7630, "overlay", ""}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(FileSystemKindTest, ATemporaryFolderIsLocalAndProcIsFoundInTheMountTable)
{
    ScratchTree tree;
    EXPECT_TRUE(FileSystemKind::remoteName(QFile::encodeName(tree.root())).isEmpty());
    EXPECT_EQ(FileSystemKind::mountType("/proc/self").toStdString(), "proc");
}

} // namespace
