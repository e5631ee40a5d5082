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
    const pid_t pid = ::fork();
    if (pid < 0)
        return 1;
    if (pid == 0) {
        static char block[65536];
        std::memset(block, 'g', sizeof block);
        // Ends with the pipe: SIGPIPE, or EPIPE where that is ignored.
        while (::write(STDOUT_FILENO, block, sizeof block) > 0) {
        }
        ::_exit(0);
    }
    const std::string line = std::to_string(pid) + "\n";
    return ::write(STDOUT_FILENO, line.data(), line.size()) == ssize_t(line.size()) ? 0 : 1;
}
