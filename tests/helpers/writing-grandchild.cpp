// Leaves a grandchild that goes on writing to standard output after this
// process has exited, as a compiler's stray background job might.
//
//   writing-grandchild     prints the grandchild's pid on a line, exits 0; the
//                          grandchild writes "g" blocks until its pipe closes
#include <csignal>
#include <cstring>
#include <string>

#include <unistd.h>

int main()
{
    // The grandchild starts writing only once the pid line is out, so that the
    // line comes first in the output.
    int started[2];
    if (::pipe(started) != 0)
        return 1;
    const pid_t pid = ::fork();
    if (pid < 0)
        return 1;
    if (pid == 0) {
        ::close(started[1]);
        char go;
        if (::read(started[0], &go, 1) != 1)
            ::_exit(1);
        static char block[65536];
        std::memset(block, 'g', sizeof block);
        // Ends with the pipe: SIGPIPE, or EPIPE where that is ignored.
        while (::write(STDOUT_FILENO, block, sizeof block) > 0) {
        }
        ::_exit(0);
    }
    ::close(started[0]);
    const std::string line = std::to_string(pid) + "\n";
    const bool written = ::write(STDOUT_FILENO, line.data(), line.size()) == ssize_t(line.size());
    return written && ::write(started[1], "g", 1) == 1 ? 0 : 1;
}
