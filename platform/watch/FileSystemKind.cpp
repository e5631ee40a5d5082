#include "platform/watch/FileSystemKind.h"

#include <QFile>
#include <QList>

#include <sys/vfs.h>

namespace {

// Kernel magic numbers (linux/magic.h and the filesystems' own headers); kept
// here as numbers because not every filesystem exports its header.
struct RemoteType {
    long long magic;
    const char *name;
};

constexpr RemoteType remoteTypes[] = {
    {0x6969, "nfs"},        {0x517B, "smb"},          {0xFF534D42, "cifs"},  {0xFE534D42, "smb2"},
    {0x73757245, "coda"},   {0x5346414F, "afs"},      {0x6B414653, "afs"},   {0x01021997, "9p"},
    {0x00C36400, "ceph"},   {0x564C, "ncp"},          {0x7461636F, "ocfs2"}, {0x01161970, "gfs2"},
    {0x0BD00BD0, "lustre"}, {0x20030528, "orangefs"}, {0x47504653, "gpfs"},  {0xBEEFDEAD, "snfs"},
};

constexpr long long fuseMagic = 0x65735546;

// FUSE carries local filesystems too (ntfs-3g, bindfs, encrypted folders),
// where inotify sees every change made through the mount; only these reach
// another machine's files.
constexpr const char *remoteFuseTypes[] = {
    "virtiofs",       "fuse.sshfs",     "fuse.rclone",     "fuse.s3fs",      "fuse.gcsfuse",
    "fuse.glusterfs", "fuse.curlftpfs", "fuse.gvfsd-fuse", "fuse.davfs",     "fuse.smbnetfs",
    "fuse.goofys",    "fuse.afpfs",     "fuse.mfs",        "fuse.moosefs",   "fuse.juicefs",
    "fuse.cephfs",    "fuse.ceph-fuse", "fuse.lizardfs",   "fuse.seaweedfs",
};

// mountinfo escapes blanks, tabs, newlines and backslashes as octal.
QByteArray unescapeMountField(const QByteArray &field)
{
    QByteArray out;
    out.reserve(field.size());
    for (qsizetype i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            bool ok = false;
            const int value = field.mid(i + 1, 3).toInt(&ok, 8);
            if (ok) {
                out.append(char(value));
                i += 3;
                continue;
            }
        }
        out.append(field[i]);
    }
    return out;
}

bool isUnder(const QByteArray &path, const QByteArray &mountPoint)
{
    if (mountPoint == "/")
        return path.startsWith('/');
    return path == mountPoint || (path.startsWith(mountPoint) && path.at(mountPoint.size()) == '/');
}

} // namespace

QString FileSystemKind::remoteNameForType(long long fsType, const QString &fuseType)
{
    // f_type is a signed word on some ABIs: compare the low 32 bits.
    const long long type = fsType & 0xFFFFFFFFLL;
    for (const RemoteType &remote : remoteTypes) {
        if (remote.magic == type)
            return QString::fromLatin1(remote.name);
    }
    if (type == fuseMagic) {
        for (const char *remote : remoteFuseTypes) {
            if (fuseType == QLatin1String(remote))
                return fuseType;
        }
    }
    return QString();
}

QString FileSystemKind::mountType(const QByteArray &path)
{
    QFile mountInfo(QStringLiteral("/proc/self/mountinfo"));
    if (!mountInfo.open(QIODevice::ReadOnly))
        return QString();
    QByteArray bestPoint;
    QString bestType;
    for (const QByteArray &line : mountInfo.readAll().split('\n')) {
        // id parent major:minor root mount-point options [optional...] - type source super-options
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() < 7)
            continue;
        const QByteArray mountPoint = unescapeMountField(fields[4]);
        const qsizetype separator = fields.indexOf("-", 6);
        if (separator < 0 || separator + 1 >= fields.size())
            continue;
        // Later lines are mounts stacked over earlier ones at the same point.
        if (isUnder(path, mountPoint) && mountPoint.size() >= bestPoint.size()) {
            bestPoint = mountPoint;
            bestType = QString::fromUtf8(fields[separator + 1]);
        }
    }
    return bestType;
}

QString FileSystemKind::remoteName(const QByteArray &path)
{
    struct statfs info {};
    if (::statfs(path.constData(), &info) != 0)
        return QString();
    const long long type = static_cast<long long>(info.f_type);
    const QString fuseType = (type & 0xFFFFFFFFLL) == fuseMagic ? mountType(path) : QString();
    return remoteNameForType(type, fuseType);
}
