#include "platform/process/CpuAllowance.h"

#include <QFile>
#include <QList>

#include <algorithm>
#include <utility>

#include <sched.h>

namespace {

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// mountinfo writes a blank, a tab, a line break and a backslash in a path as
// an octal escape ("\040").
QByteArray unescaped(const QByteArray &field)
{
    QByteArray path;
    for (qsizetype i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            bool ok = false;
            const int code = field.mid(i + 1, 3).toInt(&ok, 8);
            if (ok) {
                path += char(code);
                i += 3;
                continue;
            }
        }
        path += field[i];
    }
    return path;
}

struct Mount {
    QByteArray root;
    QByteArray point;
};

// The mount of a cgroup hierarchy: cgroup2, or the v1 one whose super options
// name controller.
std::optional<Mount> findMount(const QByteArray &mountInfo, const QByteArray &type,
                               const QByteArray &controller)
{
    for (const QByteArray &line : mountInfo.split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        const qsizetype separator = fields.indexOf("-");
        // id, parent, device, root, mount point, options, then optional fields.
        if (separator < 6 || separator + 3 >= fields.size() || fields[separator + 1] != type)
            continue;
        if (!controller.isEmpty() && !fields.value(separator + 3).split(',').contains(controller))
            continue;
        return Mount{unescaped(fields[3]), unescaped(fields[4])};
    }
    return std::nullopt;
}

// The folders of the group at path and of each group above it, up to the
// hierarchy's root, under where it is mounted. A mount of only a part of the
// hierarchy (a container's) starts at its own root.
QList<QString> groupFolders(const Mount &mount, QByteArray path)
{
    if (mount.root != "/" && (path == mount.root || path.startsWith(mount.root + '/')))
        path = path.mid(mount.root.size());
    QList<QString> folders;
    for (;;) {
        while (path.endsWith('/'))
            path.chop(1);
        folders.append(QFile::decodeName(mount.point + path));
        if (path.isEmpty())
            return folders;
        path.truncate(path.lastIndexOf('/'));
    }
}

// Whole processors for quota microseconds in each period, rounded up.
std::optional<int> coresFor(const QByteArray &quota, const QByteArray &period)
{
    bool quotaOk = false;
    bool periodOk = false;
    const qint64 allowed = quota.trimmed().toLongLong(&quotaOk);
    const qint64 each = period.trimmed().toLongLong(&periodOk);
    if (!quotaOk || !periodOk || allowed <= 0 || each <= 0)
        return std::nullopt;
    return int(std::max<qint64>(1, (allowed + each - 1) / each));
}

std::optional<int> least(std::optional<int> a, std::optional<int> b)
{
    if (a && b)
        return std::min(*a, *b);
    return a ? a : b;
}

} // namespace

CpuAllowance::CpuAllowance(QByteArray cgroupText, QByteArray mountInfoText, QString fallbackRoot)
    : cgroupText_(std::move(cgroupText)), mountInfoText_(std::move(mountInfoText)),
      fallbackRoot_(std::move(fallbackRoot))
{
}

int CpuAllowance::ofThisProcess()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    const int affinity = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
    const CpuAllowance allowance(readAll(QStringLiteral("/proc/self/cgroup")),
                                 readAll(QStringLiteral("/proc/self/mountinfo")));
    return allowance.cores(affinity);
}

std::optional<int> CpuAllowance::quotaCores() const
{
    std::optional<int> cores;
    // "hierarchy-id:controllers:path"; the path may itself hold a colon.
    for (const QByteArray &line : cgroupText_.split('\n')) {
        const qsizetype first = line.indexOf(':');
        const qsizetype second = first < 0 ? -1 : line.indexOf(':', first + 1);
        if (second < 0)
            continue;
        const QByteArray id = line.left(first);
        const QByteArray controllers = line.mid(first + 1, second - first - 1);
        const QByteArray path = line.mid(second + 1);
        if (id == "0" && controllers.isEmpty())
            cores = least(cores, v2Quota(path));
        else if (controllers.split(',').contains("cpu"))
            cores = least(cores, v1Quota(controllers, path));
    }
    return cores;
}

int CpuAllowance::cores(int affinityCores) const
{
    return std::max(1, std::min(affinityCores, quotaCores().value_or(affinityCores)));
}

std::optional<int> CpuAllowance::v2Quota(const QByteArray &path) const
{
    const Mount mount =
        findMount(mountInfoText_, "cgroup2", {}).value_or(Mount{"/", QFile::encodeName(fallbackRoot_)});
    // "max" where a group sets no quota; the root group has no file at all.
    std::optional<int> cores;
    for (const QString &folder : groupFolders(mount, path)) {
        const QList<QByteArray> fields = readAll(folder + QStringLiteral("/cpu.max")).simplified().split(' ');
        cores = least(cores, coresFor(fields.value(0), fields.value(1)));
    }
    return cores;
}

std::optional<int> CpuAllowance::v1Quota(const QByteArray &controllers, const QByteArray &path) const
{
    std::optional<Mount> mount = findMount(mountInfoText_, "cgroup", "cpu");
    if (!mount) {
        // Distributions mount it as "cpu,cpuacct" and link "cpu" to that.
        const QString named = fallbackRoot_ + '/' + QFile::decodeName(controllers);
        const QString folder = QFile::exists(named) ? named : fallbackRoot_ + QStringLiteral("/cpu");
        mount = Mount{"/", QFile::encodeName(folder)};
    }
    // A quota of -1 is none.
    std::optional<int> cores;
    for (const QString &folder : groupFolders(*mount, path)) {
        cores = least(cores, coresFor(readAll(folder + QStringLiteral("/cpu.cfs_quota_us")),
                                      readAll(folder + QStringLiteral("/cpu.cfs_period_us"))));
    }
    return cores;
}
