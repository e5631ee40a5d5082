// Stands in for "node": prints the folder it runs in, then every argument it
// was given, each as a line of hex digits so that bytes which are not UTF-8
// come through the compile job's text handling intact, then fails so the job
// logs the output:
//   arguments
//   <working folder>
//   <argument 1>
//   ...
#include <cstdio>

#include <unistd.h>

namespace {

void printHex(const char *text)
{
    for (const unsigned char *byte = reinterpret_cast<const unsigned char *>(text); *byte; ++byte)
        std::printf("%02x", *byte);
    std::printf("\n");
}

} // namespace

int main(int argc, char **argv)
{
    std::printf("arguments\n");
    char here[4096];
    printHex(::getcwd(here, sizeof here) ? here : "");
    for (int i = 1; i < argc; ++i)
        printHex(argv[i]);
    return 1;
}
