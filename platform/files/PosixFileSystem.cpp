#include "platform/files/PosixFileSystem.h"

#include "platform/files/ParallelTreeWalk.h"
#include "platform/files/TreeWalk.h"

#include <sched.h>

#include <sys/stat.h>

#include <algorithm>

namespace {

// Past a few threads the walk waits on the file system, not on a core, and a
// scan should leave the machine to the compilers it is about to start.
constexpr int mostWalkThreads = 4;

int walkThreads()
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0)
        return 1;
    return std::clamp(CPU_COUNT(&allowed), 1, mostWalkThreads);
}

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

TreeListing PosixFileSystem::list(const QByteArray &root, const NameEndings &names,
                                  const SkippedFolders &skipped) const
{
    if (!isValidPath(root))
        return {};
    static const int threads = walkThreads();
    return ParallelTreeWalk::run(root, names, skipped, threads);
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
