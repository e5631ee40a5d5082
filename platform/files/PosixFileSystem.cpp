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

std::size_t PosixFileSystem::enumerate(const QByteArray &root, std::string_view nameEnding,
                                       const Visitor &visit) const
{
    if (!isValidPath(root))
        return 0;
    // The root itself may be a link: a folder the user picked through a link is
    // still the folder they mean.
    TreeWalk<DirectoryReader> walk(nameEnding, visit);
    return walk.run(root.constData());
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
