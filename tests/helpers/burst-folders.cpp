// Creates folders, each with a file, as fast as it can, so that a watcher has to
// catch folders that get contents before it could have watched them.
//   burst-folders ROOT COUNT nested   ROOT/d0/d1/.../d<COUNT-1>, a file in each
//   burst-folders ROOT COUNT wide     ROOT/d<i>/inner for each i, a file in each
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

static bool makeFolderWithFile(const std::string &folder)
{
    if (::mkdir(folder.c_str(), 0755) != 0)
        return false;
    const std::string file = folder + "/f.txt";
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return false;
    const bool ok = ::write(fd, "x", 1) == 1;
    return ::close(fd) == 0 && ok;
}

int main(int argc, char **argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s ROOT COUNT nested|wide\n", argv[0]);
        return 2;
    }
    const std::string root = argv[1];
    const int count = std::atoi(argv[2]);
    const bool nested = std::strcmp(argv[3], "nested") == 0;
    std::string path = root;
    for (int i = 0; i < count; ++i) {
        if (nested) {
            path += "/d" + std::to_string(i);
            if (!makeFolderWithFile(path))
                return 1;
        } else {
            const std::string folder = root + "/d" + std::to_string(i);
            if (!makeFolderWithFile(folder) || !makeFolderWithFile(folder + "/inner"))
                return 1;
        }
    }
    return 0;
}
