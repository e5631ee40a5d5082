// Stands in for an editor: writes the arguments it was started with, each
// followed by a NUL byte, to the file named by RECORD_ARGUMENTS_FILE. The file
// appears whole or not at all (written aside, then renamed), so a test that
// waits for it never reads half a record.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char **argv)
{
    const char *target = std::getenv("RECORD_ARGUMENTS_FILE");
    if (!target || !*target)
        return 2;
    const std::string partial = std::string(target) + ".partial";
    std::FILE *out = std::fopen(partial.c_str(), "wb");
    if (!out)
        return 1;
    for (int i = 1; i < argc; ++i)
        std::fwrite(argv[i], 1, std::strlen(argv[i]) + 1, out);
    if (std::fclose(out) != 0)
        return 1;
    return std::rename(partial.c_str(), target) == 0 ? 0 : 1;
}
