// Stands in for "node": prints every argument it was given, each as a line of
// hex digits so that bytes which are not UTF-8 come through the compile job's
// text handling intact, then fails so the job logs the output.
#include <cstdio>

int main(int argc, char **argv)
{
    std::printf("arguments\n");
    for (int i = 1; i < argc; ++i) {
        for (const unsigned char *byte = reinterpret_cast<const unsigned char *>(argv[i]); *byte; ++byte)
            std::printf("%02x", *byte);
        std::printf("\n");
    }
    return 1;
}
