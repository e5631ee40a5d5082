/*
 * Turns the errno of a refused start into a NotStarted result with a sentence a person can read.
 * The functions that build results join a shared prefix to a phrase, which for a program or a
 * working folder is picked by errno. The phrase functions can also be called alone and then return
 * their words without that prefix. Nothing is kept between calls, but the file system is looked at
 * again for a program, so the words fit what stands there now.
 */
#include "platform/process/StartFailure.h"

#include <cerrno>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString prefix = QStringLiteral("could not be started: ");

} // namespace

ProcessResult StartFailure::ofProgram(const QByteArray &program, int error)
{
    ProcessResult result;
    result.outcome = ProcessResult::Outcome::NotStarted;
    result.startErrno = error;
    result.startError = prefix + reasonFor(program, error);
    return result;
}

ProcessResult StartFailure::ofWorkingFolder(int error)
{
    ProcessResult result;
    result.outcome = ProcessResult::Outcome::NotStarted;
    result.startErrno = error;
    result.startError = prefix + QStringLiteral("its working folder ") + workingFolderReason(error);
    result.workingFolderUnusable = true;
    return result;
}

// No system call failed here: ECANCELED is set by hand, and stopped tells this result from a
// kernel refusal.
ProcessResult StartFailure::quitting()
{
    ProcessResult result;
    result.outcome = ProcessResult::Outcome::NotStarted;
    result.startErrno = ECANCELED;
    result.startError = prefix + QStringLiteral("Torvane is quitting");
    result.stopped = true;
    return result;
}

QString StartFailure::reasonFor(const QByteArray &program, int error)
{
    struct stat info {};
    // stat follows links, so a dangling link counts as not existing, and so does a file behind a
    // folder that may not be searched.
    const bool exists = ::stat(program.constData(), &info) == 0;
    switch (error) {
    case EACCES:
        // Asked before the run bit: a folder usually has that bit set, and would otherwise fall
        // through to the text about the disk.
        if (exists && S_ISDIR(info.st_mode))
            return QStringLiteral("it is a folder");
        if (exists && ::access(program.constData(), X_OK) != 0)
            return QStringLiteral("it is not executable (no run permission)");
        if (!exists)
            return QStringLiteral("a folder on its path may not be entered (no permission)");
        return QStringLiteral("programs may not be run from where it is (the disk does not allow it)");
    case ENOENT:
        // The kernel also gives ENOENT for a script that is there but whose "#!" line names a
        // missing interpreter.
        if (exists)
            return QStringLiteral("the interpreter named on its first line does not exist");
        return QStringLiteral("there is nothing at this path");
    case ENOEXEC:
        return QStringLiteral("it is not a program this system can run (a script needs a \"#!\" first line)");
    case ENOTDIR:
        return QStringLiteral("a part of its path is not a folder");
    case ELOOP:
        return QStringLiteral("its path goes through too many symbolic links (a link may point to itself)");
    case ENAMETOOLONG:
        return QStringLiteral("its path is too long");
    case ETXTBSY:
        return QStringLiteral("it is being written right now; try again when that has ended");
    case E2BIG:
        return QStringLiteral("its argument list is too long");
    case ENOMEM:
    case EAGAIN:
        return QStringLiteral(
            "the system has no memory or processes to spare; close some programs and try again");
    case EMFILE:
    case ENFILE:
        return QStringLiteral("too many files are open; close some programs and try again");
    case EPERM:
        return QStringLiteral("the system does not permit running it");
    default:
        return QString::fromLocal8Bit(std::strerror(error));
    }
}

QString StartFailure::workingFolderReason(int error)
{
    // Each phrase starts with a verb, because ofWorkingFolder puts the subject before it: EACCES
    // gives "its working folder may not be entered (no permission)".
    switch (error) {
    case ENOENT:
        return QStringLiteral("is gone");
    case ENOTDIR:
        return QStringLiteral("is not a folder");
    case EACCES:
    case EPERM:
        return QStringLiteral("may not be entered (no permission)");
    case ELOOP:
        return QStringLiteral("goes through too many symbolic links");
    case ENAMETOOLONG:
        return QStringLiteral("has too long a path");
    default:
        return QStringLiteral("could not be entered (%1)").arg(QString::fromLocal8Bit(std::strerror(error)));
    }
}
