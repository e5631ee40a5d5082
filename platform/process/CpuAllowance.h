#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

// How many processors this process may keep busy: those its affinity mask
// allows, fewer where a CPU quota of its own control group, or of a group
// above it, allows less.
//
// The groups are this process's own, as /proc/self/cgroup names them, not the
// root of the hierarchy: in a container or a systemd slice the quota sits on
// a group below the root. Both hierarchies count: cgroup v2 (cpu.max) and the
// v1 cpu controller (cpu.cfs_quota_us over cpu.cfs_period_us), and in a
// hybrid layout the least of them. Where they are mounted comes from
// mountinfo; without an entry there, from beneath fallbackRoot.
class CpuAllowance {
public:
    // cgroupText and mountInfoText as /proc/self/cgroup and
    // /proc/self/mountinfo read.
    CpuAllowance(QByteArray cgroupText, QByteArray mountInfoText,
                 QString fallbackRoot = QStringLiteral("/sys/fs/cgroup"));

    // This process's allowance, from its own affinity mask and groups.
    static int ofThisProcess();

    // The whole processors the quotas allow, rounded up; none when no group
    // sets one, or none can be read.
    std::optional<int> quotaCores() const;
    // The least of affinityCores and the quotas, at least 1.
    int cores(int affinityCores) const;

private:
    std::optional<int> v2Quota(const QByteArray &path) const;
    std::optional<int> v1Quota(const QByteArray &controllers, const QByteArray &path) const;

    QByteArray cgroupText_;
    QByteArray mountInfoText_;
    QString fallbackRoot_;
};
