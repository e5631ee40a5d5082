/*
 * Answers questions about a root's path by string work and by asking the file system anew on each
 * call, with no state of its own. stillWatched combines these answers with the WatchTree's records
 * to tell whether an armed root is still in place.
 */
#include "platform/watch/RootPath.h"

#include "platform/files/NativePath.h"

#include <climits>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

std::string RootPath::encoded(const QString &given)
{
    return given.isEmpty() ? std::string("/") : NativePath::toBytes(given).toStdString();
}

// Purely textual: "/a/b" gives "/a", "/a" gives "/" and "a" gives ".".
std::string RootPath::dirnameOf(const std::string &path)
{
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

std::string RootPath::basenameOf(const std::string &path)
{
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool RootPath::realPath(const std::string &path, std::string &out)
{
    char *resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved)
        return false;
    out = resolved;
    std::free(resolved);
    return true;
}

bool RootPath::isDirectory(const std::string &path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

RootPath::Entry RootPath::look(const std::string &path, std::string &target)
{
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0)
        return Entry::Missing;
    if (!S_ISLNK(info.st_mode))
        return Entry::Plain;
    target.assign(std::size_t(PATH_MAX), '\0');
    const ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
    if (length <= 0)
        return Entry::Unreadable;
    // readlink writes no terminator, so the length it returns sets the string's size.
    target.resize(std::size_t(length));
    return Entry::Link;
}

// The paths are compared before the watch is asked for, and the tree must have its root folder
// set, as its wd is read.
bool RootPath::stillWatched(const WatchTree &watches, std::uint32_t tree)
{
    std::string real;
    // Adding a watch that exists already returns its descriptor: the same one
    // means the same folder.
    return realPath(encoded(watches.given(tree)), real) && real == watches.realRoot(tree) &&
           watches.addWatch(real, WatchTree::rootMask) == watches.root(tree)->wd;
}
