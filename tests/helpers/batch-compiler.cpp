// Stands in for Node running the compiler over several files, called as a
// scan calls Node: batch-compiler COFFEE [-b] -c SOURCE...
//
// Each run first appends its command line to the file named by
// BATCH_COMPILER_LOG (one line, the arguments after the program separated by
// tabs), then takes the sources in order. The first word of each picks what
// happens to it:
//   ok          SOURCE.js is written
//   fail        "SOURCE: failed on purpose" and a second line are printed,
//               and the run exits 1 there
//   kill        the run kills itself with SIGKILL there
//   touch       SOURCE is written again (a save while it compiles), then
//               SOURCE.js is written
//   hang        SOURCE.running is written (whole, by a rename), and the run
//               waits for ever
//   after NAME  the run waits until NAME.js exists beside SOURCE, then writes
//               SOURCE.js
// SOURCE.js is named as the compiler names it: the ".coffee" replaced.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

std::string output(const std::string &source)
{
    const std::string suffix = ".coffee";
    if (source.size() >= suffix.size() &&
        source.compare(source.size() - suffix.size(), suffix.size(), suffix) == 0)
        return source.substr(0, source.size() - suffix.size()) + ".js";
    return source + ".js";
}

bool exists(const std::string &path)
{
    return ::access(path.c_str(), F_OK) == 0;
}

} // namespace

int main(int argc, char **argv)
{
    std::vector<std::string> sources;
    bool seenC = false;
    std::string line;
    for (int i = 1; i < argc; ++i) {
        line += (i > 1 ? "\t" : "") + std::string(argv[i]);
        if (seenC)
            sources.emplace_back(argv[i]);
        seenC = seenC || std::string(argv[i]) == "-c";
    }
    if (const char *log = std::getenv("BATCH_COMPILER_LOG"))
        std::ofstream(log, std::ios::app) << line << "\n";

    for (const std::string &source : sources) {
        std::ifstream in(source);
        std::string word;
        std::string name;
        in >> word >> name;
        if (word == "fail") {
            std::printf("%s: failed on purpose\nthe second line\n", source.c_str());
            return 1;
        }
        if (word == "kill") {
            std::printf("about to be killed at %s\n", source.c_str());
            std::fflush(stdout);
            ::raise(SIGKILL);
        }
        if (word == "touch")
            std::ofstream(source, std::ios::app) << "# saved again\n";
        if (word == "hang") {
            const std::string ready = source + ".running";
            std::ofstream(ready + ".partial") << ::getpid() << "\n";
            std::rename((ready + ".partial").c_str(), ready.c_str());
            for (;;)
                ::pause();
        }
        if (word == "after") {
            const std::string folder = source.substr(0, source.rfind('/') + 1);
            while (!exists(folder + output(name)))
                ::usleep(2000);
        }
        std::ofstream(output(source)) << "// compiled\n";
    }
    return 0;
}
