#include "platform/files/DirectoryReader.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// The kernel's record layout for getdents64, which not every C library wraps.
struct LinuxDirent64 {
    ino64_t d_ino;
    off64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[];
};

// As much as readdir asks for at a time: a typical folder is one call.
constexpr std::size_t bufferBytes = 32 * 1024;

constexpr int openFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

bool isDotOrDotDot(const char *name)
{
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

} // namespace

DirectoryReader::DirectoryReader()
{
    reserve(bufferBytes);
}

DirectoryReader::~DirectoryReader()
{
    close();
}

bool DirectoryReader::open(const char *path, int flags)
{
    prepareToOpen();
    adopt(::open(path, openFlags | flags));
    return fd_ >= 0;
}

bool DirectoryReader::openAt(int folder, const char *name, int flags)
{
    prepareToOpen();
    adopt(::openat(folder, name, openFlags | flags));
    return fd_ >= 0;
}

void DirectoryReader::prepareToOpen()
{
    // Closed before the new one opens, so the buffer grows back with nothing
    // to keep, and errno is the open's own when it fails.
    adopt(-1);
    reserve(bufferBytes);
}

void DirectoryReader::close()
{
    adopt(-1);
}

void DirectoryReader::adopt(int fd)
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = fd;
    filled_ = 0;
    position_ = 0;
}

void DirectoryReader::reserve(std::size_t bytes)
{
    if (capacity_ >= bytes)
        return;
    auto larger = std::make_unique_for_overwrite<char[]>(bytes);
    if (filled_ > position_)
        std::memcpy(larger.get(), buffer_.get() + position_, filled_ - position_);
    filled_ -= position_;
    position_ = 0;
    buffer_ = std::move(larger);
    capacity_ = bytes;
}

bool DirectoryReader::release()
{
    if (fd_ < 0)
        return true;
    // The entries not yet yielded move to the front, the rest of the listing
    // follows them; getdents64 wants room for at least one whole record.
    std::memmove(buffer_.get(), buffer_.get() + position_, filled_ - position_);
    filled_ -= position_;
    position_ = 0;
    bool complete = true;
    for (;;) {
        if (capacity_ - filled_ < bufferBytes)
            reserve(capacity_ * 2);
        const long count = ::syscall(SYS_getdents64, fd_, buffer_.get() + filled_, capacity_ - filled_);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0) {
            complete = count == 0;
            break;
        }
        filled_ += static_cast<std::size_t>(count);
    }
    ::close(fd_);
    fd_ = -1;
    // A walk deep enough to release levels may hold many of them: each keeps
    // what it still has to yield, not a whole buffer.
    std::unique_ptr<char[]> exact;
    if (filled_ > 0) {
        exact = std::make_unique_for_overwrite<char[]>(filled_);
        std::memcpy(exact.get(), buffer_.get(), filled_);
    }
    buffer_ = std::move(exact);
    capacity_ = filled_;
    return complete;
}

bool DirectoryReader::next(Entry &entry)
{
    for (;;) {
        if (position_ >= filled_) {
            if (fd_ < 0)
                return false;
            // Reading on from the descriptor's own offset: entries added
            // meanwhile (by a compiler run from the caller) may or may not be
            // seen, but none is seen twice.
            const long count = ::syscall(SYS_getdents64, fd_, buffer_.get(), bufferBytes);
            if (count < 0 && errno == EINTR)
                continue;
            if (count <= 0)
                return false;
            filled_ = static_cast<std::size_t>(count);
            position_ = 0;
        }
        const auto *record = reinterpret_cast<const LinuxDirent64 *>(buffer_.get() + position_);
        position_ += record->d_reclen;
        if (isDotOrDotDot(record->d_name))
            continue;
        entry.name = record->d_name;
        entry.type = record->d_type;
        entry.inode = record->d_ino;
        return true;
    }
}

bool DirectoryReader::isDirectory(const Entry &entry) const
{
    if (entry.type != DT_UNKNOWN)
        return entry.type == DT_DIR;
    struct stat info {};
    return ::fstatat(fd_, entry.name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode);
}
