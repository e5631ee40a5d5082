#include "platform/files/PosixFileSystem.h"

#include "platform/files/TreeWalk.h"

#include <sys/stat.h>

namespace {

bool isValidPath(const QByteArray &path)
{
    // A path with a NUL inside would be cut short by the kernel and name
    // something else.
    return !path.isEmpty() && !path.contains('\0');
}

} // namespace

WalkSummary PosixFileSystem::enumerate(const QByteArray &root, const NameEndings &names,
                                       const SkippedFolders &skipped, const Visitor &visit) const
{
    if (!isValidPath(root))
        return {};
    // The root itself may be a link: a folder the user picked through a link is
    // still the folder they mean.
    TreeWalk<DirectoryReader> walk(names, skipped, visit);
    WalkSummary summary;
    summary.met = walk.run(root.constData());
    summary.unreadable = walk.takeUnreadable();
    return summary;
}

bool PosixFileSystem::exists(const QByteArray &path) const
{
    struct stat status;
    return isValidPath(path) && stat(path.constData(), &status) == 0;
}

bool PosixFileSystem::isDirectory(const QByteArray &path) const
{
    struct stat status;
    return isValidPath(path) && stat(path.constData(), &status) == 0 && S_ISDIR(status.st_mode);
}
