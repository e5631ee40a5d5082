#pragma once

#include <QByteArray>
#include <QString>

// Tells apart the filesystems on which inotify only sees what this machine does:
// on a network or cluster mount another machine's save never raises an event,
// so trees there have to be polled.
class FileSystemKind {
public:
    // A short name of the remote filesystem holding path ("nfs", "cifs",
    // "fuse.sshfs"...), or an empty text when it is local or cannot be told.
    static QString remoteName(const QByteArray &path);

    // The same decision from statfs's f_type and, for FUSE, the type mountinfo
    // gives ("fuse.sshfs", "virtiofs"); fuseType is only read for FUSE.
    static QString remoteNameForType(long long fsType, const QString &fuseType);

    // The type mountinfo gives for the mount holding path (the longest mount
    // point that is a prefix of it), or an empty text.
    static QString mountType(const QByteArray &path);
};
