// Writes every argument it was given, each followed by a NUL byte, so a test can
// see exactly how the arguments arrived (blanks, quotes, bytes and all).
#include <cstdio>
#include <cstring>

int main(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i)
        std::fwrite(argv[i], 1, std::strlen(argv[i]) + 1, stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
}
