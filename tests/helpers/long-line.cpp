// Stands in for Node running a compiler that fails with one enormous line:
// long-line ARGUMENTS… writes "bad\0input " and then 10 MiB of "x" with no
// line feed, and exits 1.
#include <cstring>

#include <unistd.h>

int main()
{
    if (::write(STDOUT_FILENO, "bad\0input ", 10) != 10)
        return 2;
    static char block[65536];
    std::memset(block, 'x', sizeof block);
    for (int i = 0; i < 160; ++i) {
        if (::write(STDOUT_FILENO, block, sizeof block) != ssize_t(sizeof block))
            return 2;
    }
    return 1;
}
