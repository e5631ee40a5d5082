/*
 * Turns the errno of a failed folder open into a phrase for the cause and a sentence for the
 * remedy. Two separate switches do this, so a code added to one must be considered in the other
 * too.
 */
#include "platform/files/FolderReadError.h"

#include <cerrno>
#include <cstring>

QString FolderReadError::reason(int error)
{
    switch (error) {
    case EACCES:
    case EPERM:
        return QStringLiteral("permission denied");
    case EMFILE:
    case ENFILE:
        return QStringLiteral("too many files are open");
    case ENOMEM:
        return QStringLiteral("the system has no memory to spare");
    case EIO:
        return QStringLiteral("the disk reported an error reading it");
    case ENAMETOOLONG:
        return QStringLiteral("its path is too long");
    case ELOOP:
        return QStringLiteral("it was replaced by a symbolic link while it was read");
    case ENOTDIR:
        return QStringLiteral("it was replaced by a file while it was read");
    case ENOENT:
        return QStringLiteral("it was removed while it was read");
    case ESTALE:
        return QStringLiteral("the network share it is on no longer knows it");
    default:
        // The C library's wording, lower-cased to follow the path.
        break;
    }
    // strerror answers in the locale's language and encoding, hence fromLocal8Bit. In an English
    // locale "Invalid argument" becomes "invalid argument"; the empty check keeps text[0] in
    // range.
    QString text = QString::fromLocal8Bit(std::strerror(error));
    if (!text.isEmpty())
        text[0] = text[0].toLower();
    return text;
}

QString FolderReadError::advice(int error)
{
    switch (error) {
    case EACCES:
    case EPERM:
        return QStringLiteral("Give Torvane read access to the folder.");
    case EMFILE:
    case ENFILE:
    case ENOMEM:
        return QStringLiteral("Close some programs; the folder is read again at the next change.");
    case EIO:
        return QStringLiteral("Check the disk.");
    case ENAMETOOLONG:
        return QStringLiteral("Move the folder to a shorter path.");
    case ESTALE:
        return QStringLiteral("Mount the share again.");
    // ELOOP, ENOTDIR and ENOENT have a phrase in reason but end here, as do the codes left to
    // strerror, so a caller must cope with a reason that has no advice.
    default:
        return QString();
    }
}
