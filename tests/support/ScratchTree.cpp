/*
 * Each operation turns a relative name into an absolute path with path(), then into bytes with
 * encoded(), and hands those to one system call or a short run of them. Failures come back as
 * false, and a step that fails leaves earlier ones in place.
 */
#include "ScratchTree.h"

#include "platform/files/NativePath.h"

#include <QFileInfo>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Names may be NativePath text, so a test can make folders whose names are
// not UTF-8; Qt's own file calls would write U+FFFD in their place.
QByteArray encoded(const QString &path)
{
    return NativePath::toBytes(path);
}

} // namespace

ScratchTree::ScratchTree()
{
    // Empty when the folder could not be made, and "a" would then become "/a", so isValid() comes
    // first.
    root_ = QFileInfo(dir_.path()).canonicalFilePath();
}

QString ScratchTree::path(const QString &relative) const
{
    return relative.isEmpty() ? root_ : root_ + QLatin1Char('/') + relative;
}

bool ScratchTree::mkdirs(const QString &relative) const
{
    const QByteArray full = encoded(path(relative));
    // For /tmp/t/a the steps are /tmp, /tmp/t and the whole path; starting at 1 passes over the
    // leading slash.
    for (qsizetype slash = full.indexOf('/', 1);; slash = full.indexOf('/', slash + 1)) {
        const QByteArray step = slash < 0 ? full : full.left(slash);
        // The folders down to root_ exist already, so EEXIST must not stop the walk.
        if (::mkdir(step.constData(), 0755) != 0 && errno != EEXIST)
            return false;
        if (slash < 0)
            return true;
    }
}

bool ScratchTree::write(const QString &relative, const QByteArray &content) const
{
    const int fd =
        ::open(encoded(path(relative)).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    const bool ok = ::write(fd, content.constData(), size_t(content.size())) == content.size();
    // close runs first, so the descriptor is released even after a short write.
    return ::close(fd) == 0 && ok;
}

bool ScratchTree::rewriteInPlace(const QString &relative) const
{
    // Without O_CREAT a missing file makes this fail.
    const int fd = ::open(encoded(path(relative)).constData(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::write(fd, "y", 1) == 1;
    return ::close(fd) == 0 && ok;
}

bool ScratchTree::touch(const QString &relative) const
{
    static long long next = 1000000000;
    // Braced values are evaluated left to right, so both times get the same second, 1000000001 on
    // the first call.
    const timespec times[2] = {{++next, 0}, {next, 0}};
    return ::utimensat(AT_FDCWD, encoded(path(relative)).constData(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

bool ScratchTree::chmod(const QString &relative, int mode) const
{
    return ::chmod(encoded(path(relative)).constData(), mode_t(mode)) == 0;
}

bool ScratchTree::remove(const QString &relative) const
{
    return ::unlink(encoded(path(relative)).constData()) == 0;
}

bool ScratchTree::removeTree(const QString &relative) const
{
    return TemporaryFolder::removeAllBelow(encoded(path(relative)));
}

bool ScratchTree::rename(const QString &from, const QString &to) const
{
    return ::rename(encoded(path(from)).constData(), encoded(path(to)).constData()) == 0;
}

bool ScratchTree::symlink(const QString &target, const QString &relative) const
{
    // target is stored as given, not placed below root_.
    return ::symlink(encoded(target).constData(), encoded(path(relative)).constData()) == 0;
}
