// A child that does on demand what a real tool does only by chance.
//
//   misbehaving-child interleave N        N lines, alternately on stdout and stderr
//   misbehaving-child bulk BYTES          BYTES of the pattern (i % 251) on stdout
//   misbehaving-child exit STATUS         "bye\n" on stdout, then exits with STATUS
//   misbehaving-child signal SIGNAL       "dying\n" on stdout, then kills itself
//   misbehaving-child env NAME            the value of NAME, or "(unset)"
//   misbehaving-child cwd                 the working directory
//   misbehaving-child stdin               copies standard input to stdout
//   misbehaving-child waitfile PATH       waits until PATH exists (exit 3 after 120 s)
//   misbehaving-child grandchild PATH     leaves a grandchild holding stdout open until
//                                 PATH exists; prints the grandchild's pid
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace {

bool writeAll(int fd, const char *data, size_t size)
{
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        data += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

bool writeText(int fd, const std::string &text)
{
    return writeAll(fd, text.data(), text.size());
}

bool waitForFile(const char *path)
{
    // Polls; the test decides when to let go. The bound only keeps a broken
    // test from leaving this process behind for ever.
    for (int i = 0; i < 120 * 100; ++i) {
        struct stat info;
        if (::stat(path, &info) == 0)
            return true;
        ::usleep(10 * 1000);
    }
    return false;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        return 2;
    const std::string mode = argv[1];
    const char *value = argc > 2 ? argv[2] : "";

    if (mode == "interleave") {
        const int count = std::atoi(value);
        for (int i = 0; i < count; ++i) {
            const int fd = i % 2 == 0 ? STDOUT_FILENO : STDERR_FILENO;
            if (!writeText(fd, (fd == STDOUT_FILENO ? "out " : "err ") + std::to_string(i) + "\n"))
                return 1;
        }
        return 0;
    }
    if (mode == "bulk") {
        const long long total = std::atoll(value);
        // 251 is prime and so does not divide the block size: every block
        // differs, and a lost or repeated block shows.
        static char block[65536];
        long long sent = 0;
        while (sent < total) {
            const long long size = std::min<long long>(sizeof block, total - sent);
            for (long long i = 0; i < size; ++i)
                block[i] = static_cast<char>((sent + i) % 251);
            if (!writeAll(STDOUT_FILENO, block, static_cast<size_t>(size)))
                return 1;
            sent += size;
        }
        return 0;
    }
    if (mode == "exit") {
        writeText(STDOUT_FILENO, "bye\n");
        return std::atoi(value);
    }
    if (mode == "signal") {
        writeText(STDOUT_FILENO, "dying\n");
        const int signal = std::atoi(value);
        std::signal(signal, SIG_DFL);
        ::kill(::getpid(), signal);
        ::pause();
        return 1;
    }
    if (mode == "env") {
        const char *found = std::getenv(value);
        return writeText(STDOUT_FILENO, found ? found : "(unset)") ? 0 : 1;
    }
    if (mode == "cwd") {
        char buffer[4096];
        if (!::getcwd(buffer, sizeof buffer))
            return 1;
        return writeText(STDOUT_FILENO, buffer) ? 0 : 1;
    }
    if (mode == "stdin") {
        char buffer[4096];
        for (;;) {
            const ssize_t count = ::read(STDIN_FILENO, buffer, sizeof buffer);
            if (count < 0 && errno == EINTR)
                continue;
            if (count < 0)
                return 1;
            if (count == 0)
                return 0;
            if (!writeAll(STDOUT_FILENO, buffer, static_cast<size_t>(count)))
                return 1;
        }
    }
    if (mode == "waitfile")
        return waitForFile(value) ? 0 : 3;
    if (mode == "grandchild") {
        const pid_t pid = ::fork();
        if (pid < 0)
            return 1;
        if (pid == 0) {
            waitForFile(value);
            ::_exit(0);
        }
        writeText(STDOUT_FILENO, std::to_string(pid) + "\n");
        return 0;
    }
    return 2;
}
