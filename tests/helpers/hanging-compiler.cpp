// Stands in for Node running a compiler that never finishes, called as the
// compile job calls Node: hanging-compiler COFFEE [-b] -c SOURCE.
//
// Once ready it writes its pid to SOURCE.running (whole, by a rename), then
// waits for ever. The source's first word picks the case:
//   ignore-term   SIGTERM is ignored, so only SIGKILL ends it
//   grandchild    a grandchild in the same process group waits for ever too;
//                 its pid follows on a second line of SOURCE.running
//   (anything else) it waits, and SIGTERM ends it
#include <csignal>
#include <cstdio>
#include <fstream>
#include <string>

#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc < 2)
        return 2;
    const std::string source = argv[argc - 1];
    std::string word;
    std::ifstream(source) >> word;

    if (word == "ignore-term")
        std::signal(SIGTERM, SIG_IGN);
    std::string pids = std::to_string(::getpid()) + "\n";
    if (word == "grandchild") {
        const pid_t pid = ::fork();
        if (pid < 0)
            return 1;
        if (pid == 0) {
            for (;;)
                ::pause();
        }
        pids += std::to_string(pid) + "\n";
    }
    std::printf("compiling %s for ever\n", source.c_str());
    std::fflush(stdout);

    const std::string ready = source + ".running";
    const std::string partial = ready + ".partial";
    std::ofstream(partial) << pids;
    std::rename(partial.c_str(), ready.c_str());
    for (;;)
        ::pause();
}
