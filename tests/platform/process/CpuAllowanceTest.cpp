/*
 * Checks how many processors a process may use, worked out from control group quotas and its
 * affinity. Each row of the table holds the text of a group list and of a mount table, together
 * with the quota files they lead to. The fixture writes those files beneath a temporary folder,
 * puts that folder's path into the mount table, and only then builds a CpuAllowance from the texts
 * and asks it for the cores. A last test asks about the running process itself, where only the
 * bounds of the answer can be known.
 */
#include "platform/process/CpuAllowance.h"
#include "support/WithoutCapabilities.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sched.h>

#include <string>
#include <vector>

namespace {

struct GroupFile {
    const char *path; // beneath the tree's root
    QByteArray content;
    // Rows leave this out unless the file is to exist but be closed to its reader.
    bool readable = true;
};

struct AllowanceCase {
    // Also becomes the name of the test, so it must differ from row to row and hold only letters,
    // digits and underscores.
    const char *name;
    QByteArray cgroup;    // as /proc/self/cgroup reads
    QByteArray mountInfo; // as /proc/self/mountinfo reads; "@" stands for the tree's root
    // What a row does not list is not created, which is how the cases of a missing file or a
    // missing period are made.
    std::vector<GroupFile> files;
    // The number of processors the affinity allows, handed to cores() as it is; one row tries 0.
    int affinity;
    int expected;
};

void PrintTo(const AllowanceCase &c, std::ostream *os)
{
    *os << c.name;
}

// In a mount line the fourth field is the part of the hierarchy that is mounted and the fifth is
// where. With "/" at the tree's root, the group /app has its quota in app/cpu.max.
const QByteArray v2Mount = "30 25 0:26 / @ rw,nosuid - cgroup2 cgroup2 rw,nsdelegate\n";
// Under v1 the controllers have mounts of their own, so the cpu files have to be found through the
// line that names cpu, not through tmpfs or memory.
const QByteArray v1Mounts =
    "36 27 0:32 / @ rw,relatime - tmpfs tmpfs rw,mode=755\n"
    "37 36 0:33 / @/cpu,cpuacct rw,relatime shared:12 - cgroup cgroup rw,cpu,cpuacct\n"
    "38 36 0:34 / @/memory rw,relatime shared:13 - cgroup cgroup rw,memory\n";
// Built from v1Mounts, so it has to stay below it: constants in one source file are initialized in
// the order they are written.
const QByteArray hybridMounts = v1Mounts + "39 36 0:35 / @/unified rw,relatime - cgroup2 cgroup2 rw\n";
// The cpu line stands between two others, so it has to be picked by its controller and not by its
// place.
const QByteArray v1Groups = "5:memory:/docker/abc\n4:cpu,cpuacct:/docker/abc\n1:name=systemd:/docker/abc\n";

class CpuAllowanceTest : public ::testing::TestWithParam<AllowanceCase> {
protected:
    void layOut(const std::vector<GroupFile> &files)
    {
        for (const GroupFile &file : files) {
            const QString path = root_.filePath(QString::fromUtf8(file.path));
            ASSERT_TRUE(QDir().mkpath(QFileInfo(path).path()));
            QFile out(path);
            ASSERT_TRUE(out.open(QIODevice::WriteOnly));
            out.write(file.content);
            out.close();
            // Comes after the content is written and closed. An empty Permissions() takes every
            // bit away, the owner's too.
            if (!file.readable) {
                ASSERT_TRUE(out.setPermissions(QFileDevice::Permissions()));
            }
        }
    }

    // Takes its own copy because replace() works in place, and the row must stay as it is.
    QByteArray rooted(QByteArray mountInfo) const
    {
        return mountInfo.replace('@', QFile::encodeName(root_.path()));
    }

    // Each row runs with a fixture of its own, so no file of one row can be seen by another.
    QTemporaryDir root_;
};

TEST_P(CpuAllowanceTest, IsTheLeastOfAffinityAndTheQuotasOfTheProcesssOwnGroups)
{
    const AllowanceCase &c = GetParam();
    layOut(c.files);
    // Root reads any file; a file closed to others must be closed to it too.
    WithoutCapabilities asAnyUser{CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH};
    // The last argument is the fallback: where the mount table has no line for a hierarchy, the
    // files are looked for beneath this folder.
    const CpuAllowance allowance(c.cgroup, rooted(c.mountInfo), root_.path());
    // Each quota is divided by its period and a part of a core counts as a whole one: 150000 /
    // 100000 is 1.5 and gives 2. In the row with a/b/c, the groups allow 4, no limit and 100000 /
    // 50000 = 2, so with an affinity of 8 the answer is 2. It never falls below 1, even for an
    // affinity of 0.
    EXPECT_EQ(allowance.cores(c.affinity), c.expected);
}

// A quota of "max" or -1, a file that is missing, closed or garbled, and a v1 quota without its
// period all set no limit, so the affinity comes back unchanged. The mount point with a blank is
// written with \040, the octal escape mountinfo uses, and has to be decoded before the folder can
// be found.
INSTANTIATE_TEST_SUITE_P(
    CpuAllowance, CpuAllowanceTest,
    ::testing::Values(
        AllowanceCase{
            "V2QuotaOnItsOwnGroup",
            "0::/user.slice/app.scope\n",
            v2Mount,
            {{"user.slice/app.scope/cpu.max", "200000 100000\n"}, {"user.slice/cpu.max", "max 100000\n"}},
            8,
            2},
        AllowanceCase{
            "V2PartOfACoreRoundsUp", "0::/app\n", v2Mount, {{"app/cpu.max", "150000 100000\n"}}, 8, 2},
        AllowanceCase{
            "V2QuotaOnAParentOnly",
            "0::/user.slice/app.scope\n",
            v2Mount,
            {{"user.slice/app.scope/cpu.max", "max 100000\n"}, {"user.slice/cpu.max", "300000 100000\n"}},
            8,
            3},
        AllowanceCase{"V2SmallestOfTheAncestorsWins",
                      "0::/a/b/c\n",
                      v2Mount,
                      {{"a/b/c/cpu.max", "400000 100000\n"},
                       {"a/b/cpu.max", "max 100000\n"},
                       {"a/cpu.max", "100000 50000\n"}},
                      8,
                      2},
        AllowanceCase{"V2MaxEverywhere",
                      "0::/a/b\n",
                      v2Mount,
                      {{"a/b/cpu.max", "max 100000\n"}, {"a/cpu.max", "max 100000\n"}},
                      6,
                      6},
        AllowanceCase{"AffinityBelowTheQuota", "0::/a\n", v2Mount, {{"a/cpu.max", "800000 100000\n"}}, 3, 3},
        AllowanceCase{"AtLeastOne", "0::/a\n", v2Mount, {{"a/cpu.max", "1000 100000\n"}}, 0, 1},
        // A container sees only its part of the hierarchy, mounted at its own group.
        AllowanceCase{"V2MountOfAPartOfTheHierarchy",
                      "0::/docker/abc\n",
                      "30 25 0:26 /docker/abc @ rw - cgroup2 cgroup2 rw\n",
                      {{"cpu.max", "200000 100000\n"}},
                      8,
                      2},
        AllowanceCase{"V2MountPointWithABlank",
                      "0::/a\n",
                      "30 25 0:26 / @/with\\040blank rw - cgroup2 cgroup2 rw\n",
                      {{"with blank/a/cpu.max", "300000 100000\n"}},
                      8,
                      3},
        AllowanceCase{"V2NotInMountInfoIsFoundBeneathTheFallback",
                      "0::/a\n",
                      {},
                      {{"a/cpu.max", "200000 100000\n"}},
                      8,
                      2},
        AllowanceCase{"V2MissingFile", "0::/a/b\n", v2Mount, {}, 5, 5},
        AllowanceCase{
            "V2UnreadableFile", "0::/a\n", v2Mount, {{"a/cpu.max", "100000 100000\n", false}}, 5, 5},
        AllowanceCase{"V2GarbledFile", "0::/a\n", v2Mount, {{"a/cpu.max", "lots\n"}}, 5, 5},
        AllowanceCase{"V1WithAQuota",
                      v1Groups,
                      v1Mounts,
                      {{"cpu,cpuacct/docker/abc/cpu.cfs_quota_us", "250000\n"},
                       {"cpu,cpuacct/docker/abc/cpu.cfs_period_us", "100000\n"}},
                      8,
                      3},
        AllowanceCase{"V1WithoutAQuota",
                      v1Groups,
                      v1Mounts,
                      {{"cpu,cpuacct/docker/abc/cpu.cfs_quota_us", "-1\n"},
                       {"cpu,cpuacct/docker/abc/cpu.cfs_period_us", "100000\n"}},
                      8,
                      8},
        AllowanceCase{"V1QuotaOnAParentOnly",
                      v1Groups,
                      v1Mounts,
                      {{"cpu,cpuacct/docker/abc/cpu.cfs_quota_us", "-1\n"},
                       {"cpu,cpuacct/docker/abc/cpu.cfs_period_us", "100000\n"},
                       {"cpu,cpuacct/docker/cpu.cfs_quota_us", "100000\n"},
                       {"cpu,cpuacct/docker/cpu.cfs_period_us", "100000\n"}},
                      8,
                      1},
        AllowanceCase{"V1WithoutAPeriod",
                      v1Groups,
                      v1Mounts,
                      {{"cpu,cpuacct/docker/abc/cpu.cfs_quota_us", "100000\n"}},
                      8,
                      8},
        AllowanceCase{"V1NotInMountInfoIsFoundBeneathTheFallback",
                      v1Groups,
                      {},
                      {{"cpu,cpuacct/docker/abc/cpu.cfs_quota_us", "200000\n"},
                       {"cpu,cpuacct/docker/abc/cpu.cfs_period_us", "100000\n"}},
                      8,
                      2},
        // v1 controllers beside a cgroup2 hierarchy that has no cpu controller.
        AllowanceCase{"HybridQuotaOnTheV1Controller",
                      v1Groups + "0::/docker/abc\n",
                      hybridMounts,
                      {{"cpu,cpuacct/docker/abc/cpu.cfs_quota_us", "200000\n"},
                       {"cpu,cpuacct/docker/abc/cpu.cfs_period_us", "100000\n"},
                       {"unified/docker/abc/cgroup.procs", "1\n"}},
                      8,
                      2},
        AllowanceCase{"HybridTheLeastOfBothHierarchies",
                      v1Groups + "0::/docker/abc\n",
                      hybridMounts,
                      {{"cpu,cpuacct/docker/abc/cpu.cfs_quota_us", "400000\n"},
                       {"cpu,cpuacct/docker/abc/cpu.cfs_period_us", "100000\n"},
                       {"unified/docker/abc/cpu.max", "300000 100000\n"}},
                      8,
                      3},
        AllowanceCase{"NoGroupsAtAll", {}, {}, {}, 7, 7}),
    [](const auto &info) { return std::string(info.param.name); });

// The process's own reading goes through the same paths: whatever the machine
// it runs on, the answer is a count of processors it may use.
TEST(CpuAllowanceOfThisProcess, IsWithinItsAffinity)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    // The 0 asks about the calling thread. Should the call fail, the set would say nothing about
    // the affinity, so the test stops here.
    ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
    const int cores = CpuAllowance::ofThisProcess();
    EXPECT_GE(cores, 1);
    // A quota can lower the count of allowed processors but not raise it, so this holds with or
    // without one.
    EXPECT_LE(cores, CPU_COUNT(&set));
}

} // namespace
