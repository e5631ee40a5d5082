#include "platform/process/ProcessSpawner.h"

#include "platform/process/StartFailure.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

extern char **environ;

namespace {

// Whether this thread, as it is now, may make the folder its working folder.
// AT_EACCESS, so that the effective rights are asked, as fchdir uses them.
int enterError(int folderFd)
{
    return ::faccessat(folderFd, ".", X_OK, AT_EACCESS) == 0 ? 0 : errno;
}

ProcessSpawner::Spawned failed(ProcessResult result)
{
    ProcessSpawner::Spawned spawned;
    spawned.failure = std::move(result);
    return spawned;
}

// Closes the descriptor it holds when it goes out of scope.
class FdGuard {
public:
    explicit FdGuard(int fd = -1) : fd_(fd) {}
    ~FdGuard()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    FdGuard(const FdGuard &) = delete;
    FdGuard &operator=(const FdGuard &) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

} // namespace

ProcessSpawner::Spawned ProcessSpawner::spawn(const QByteArray &givenProgram,
                                              const QList<QByteArray> &arguments,
                                              const QByteArray &workingFolder)
{
    QByteArray program = givenProgram;
    int folderFd = -1;
    if (!workingFolder.isEmpty()) {
        folderFd = ::open(workingFolder.constData(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (folderFd < 0)
            return failed(StartFailure::ofWorkingFolder(errno));
    }
    const FdGuard folder(folderFd);
    if (folder.get() >= 0) {
        if (const int error = enterError(folder.get()))
            return failed(StartFailure::ofWorkingFolder(error));
        // The child resolves the program's path after it has changed folder.
        if (!program.startsWith('/') && !program.isEmpty()) {
            char here[PATH_MAX];
            if (::getcwd(here, sizeof here))
                program = QByteArray(here) + '/' + program;
        }
    }

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return failed(StartFailure::ofProgram(program, errno));
    FdGuard readEnd(fds[0]);
    FdGuard writeEnd(fds[1]);
    // A larger pipe means fewer wake-ups for a chatty child; the default size
    // works too, so a refusal is fine.
    ::fcntl(readEnd.get(), F_SETPIPE_SZ, 1024 * 1024);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 clears close-on-exec on the copies (and on the pipe itself should it
    // already sit at 1 or 2), so the child gets exactly these two.
    posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), STDERR_FILENO);
    if (folder.get() >= 0)
        posix_spawn_file_actions_addfchdir_np(&actions, folder.get());

    // The child starts with nothing blocked and nothing ignored, as a shell
    // would start it, whatever this process does with its own signals. It
    // leads a process group of its own, so that stopping it reaches whatever
    // it started too.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t noSignals;
    sigemptyset(&noSignals);
    posix_spawnattr_setsigmask(&attributes, &noSignals);
    sigset_t allSignals;
    sigfillset(&allSignals);
    sigdelset(&allSignals, SIGKILL);
    sigdelset(&allSignals, SIGSTOP);
    posix_spawnattr_setsigdefault(&attributes, &allSignals);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes,
                             POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

    std::vector<char *> argv;
    argv.reserve(arguments.size() + 2);
    argv.push_back(const_cast<char *>(program.constData()));
    for (const QByteArray &argument : arguments)
        argv.push_back(const_cast<char *>(argument.constData()));
    argv.push_back(nullptr);

    // glibc runs the child with vfork semantics and hands back an exec failure
    // as the return value, so "could not be started" needs no probing of ours.
    pid_t pid = -1;
    const int spawnError =
        posix_spawn(&pid, program.constData(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // Only the child may hold the write end, so the stream ends when it does.
    ::close(writeEnd.release());
    if (spawnError != 0) {
        // The folder's mode may have changed since it was looked at.
        if (folder.get() >= 0 && enterError(folder.get()) != 0)
            return failed(StartFailure::ofWorkingFolder(spawnError));
        return failed(StartFailure::ofProgram(program, spawnError));
    }

    ::fcntl(readEnd.get(), F_SETFL, ::fcntl(readEnd.get(), F_GETFL) | O_NONBLOCK);
    Spawned spawned;
    spawned.pid = pid;
    spawned.outputFd = readEnd.release();
    return spawned;
}
