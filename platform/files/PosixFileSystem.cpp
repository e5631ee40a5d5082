#include "platform/files/PosixFileSystem.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// The kernel's record layout for getdents64; glibc 2.36 has no wrapper for it.
struct LinuxDirent64 {
    ino64_t d_ino;
    off64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[];
};

constexpr std::size_t kDirentBufferSize = 32 * 1024;

bool isValidPath(const QByteArray &path)
{
    // A path with a NUL inside would be cut short by the kernel and name
    // something else.
    return !path.isEmpty() && !path.contains('\0');
}

bool isDotOrDotDot(const char *name)
{
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// One walk: the relative path of the entry being visited lives in one buffer that
// grows and shrinks with the depth, and each depth keeps one getdents buffer, so
// an entry costs no allocation of its own.
class Walk {
public:
    explicit Walk(const FileSystem::Visitor &visit) : visit_(visit) { path_.reserve(1024); }

    void directory(int fd, std::size_t depth)
    {
        if (buffers_.size() <= depth)
            buffers_.push_back(std::make_unique<char[]>(kDirentBufferSize));
        char *buffer = buffers_[depth].get();
        const std::size_t prefixLength = path_.size();

        for (;;) {
            // The visitor may run a compiler that adds files to this very
            // directory: reading on from the same descriptor's offset picks up
            // where the last read ended, and entries added meanwhile may or may
            // not be seen, but none is seen twice.
            const long count = syscall(SYS_getdents64, fd, buffer, kDirentBufferSize);
            if (count <= 0) {
                if (count < 0 && errno == EINTR)
                    continue;
                break;
            }
            for (long position = 0; position < count;) {
                const auto *entry = reinterpret_cast<const LinuxDirent64 *>(buffer + position);
                position += entry->d_reclen;
                if (isDotOrDotDot(entry->d_name))
                    continue;
                visitEntry(fd, entry->d_name, prefixLength, depth);
            }
        }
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
            const int child = openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child >= 0) {
                directory(child, depth + 1);
                close(child);
            }
        }
        path_.resize(prefixLength);
    }

    const FileSystem::Visitor &visit_;
    std::string path_;
    std::vector<std::unique_ptr<char[]>> buffers_;
};

} // namespace

void PosixFileSystem::enumerate(const QByteArray &root, const Visitor &visit) const
{
    if (!isValidPath(root))
        return;
    // The root itself may be a link: a folder the user picked through a link is
    // still the folder they mean.
    const int fd = open(root.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    Walk walk(visit);
    walk.directory(fd, 0);
    close(fd);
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
