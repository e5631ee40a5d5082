#include "platform/files/PosixFileSystem.h"

#include "platform/files/DirectoryReader.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace {

bool isValidPath(const QByteArray &path)
{
    // A path with a NUL inside would be cut short by the kernel and name
    // something else.
    return !path.isEmpty() && !path.contains('\0');
}

// One walk: the relative path of the entry being visited lives in one buffer that
// grows and shrinks with the depth, and each depth keeps one reader, so an entry
// costs no allocation of its own.
class Walk {
public:
    explicit Walk(const FileSystem::Visitor &visit) : visit_(visit) { path_.reserve(1024); }

    DirectoryReader &readerAt(std::size_t depth)
    {
        if (readers_.size() <= depth)
            readers_.push_back(std::make_unique<DirectoryReader>());
        return *readers_[depth];
    }

    // The visitor may run a compiler that adds files to this very directory;
    // the reader reads on from where it was, so none is seen twice.
    void directory(std::size_t depth)
    {
        DirectoryReader &reader = *readers_[depth];
        const std::size_t prefixLength = path_.size();
        DirectoryReader::Entry entry;
        while (reader.next(entry))
            visitEntry(reader.fd(), entry.name, prefixLength, depth);
    }

private:
    void visitEntry(int fd, const char *name, std::size_t prefixLength, std::size_t depth)
    {
        struct stat status;
        // Not following links: a link is an entry of its own, with its own date,
        // and a link to a directory is never walked into, so no tree loops.
        if (fstatat(fd, name, &status, AT_SYMLINK_NOFOLLOW) != 0)
            return; // vanished since it was listed
        path_.resize(prefixLength);
        if (prefixLength > 0)
            path_.push_back('/');
        path_.append(name);

        const FileTime modified{static_cast<std::int64_t>(status.st_mtim.tv_sec),
                                static_cast<std::int32_t>(status.st_mtim.tv_nsec)};
        visit_(std::string_view(path_), modified);

        if (S_ISDIR(status.st_mode)) {
            DirectoryReader &child = readerAt(depth + 1);
            if (child.openAt(fd, name, O_NOFOLLOW)) {
                directory(depth + 1);
                child.close();
            }
        }
        path_.resize(prefixLength);
    }

    const FileSystem::Visitor &visit_;
    std::string path_;
    std::vector<std::unique_ptr<DirectoryReader>> readers_;
};

} // namespace

void PosixFileSystem::enumerate(const QByteArray &root, const Visitor &visit) const
{
    if (!isValidPath(root))
        return;
    // The root itself may be a link: a folder the user picked through a link is
    // still the folder they mean.
    Walk walk(visit);
    if (walk.readerAt(0).open(root.constData()))
        walk.directory(0);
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
