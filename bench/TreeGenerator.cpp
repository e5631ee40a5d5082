/*
 * Lays out a project-shaped tree in memory and then makes it on disk in the order it was planned.
 * One Random runs through the whole layout, so the order of the draws is part of the result: a
 * draw added, dropped or moved changes everything planned after it. Folders are referred to by
 * their index in one growing list, and each remembers the names taken in it. The fixed project
 * part comes first, then the dependency folders, then files until the wanted number of entries is
 * reached. The disk is not touched before the plan is complete.
 */
#include "TreeGenerator.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unordered_set>
#include <vector>

namespace {

// splitmix64: tiny, and the same numbers everywhere for the same seed.
class Random {
public:
    explicit Random(std::uint64_t seed) : state_(seed) {}

    std::uint64_t next()
    {
        // The state moves on by a fixed step, and the shifts and multiplications scramble a copy
        // of it, so even a seed of 0 gives varied numbers.
        std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }
    // bound must not be 0, as it is the divisor. The result runs from 0 to bound - 1.
    std::size_t below(std::size_t bound) { return static_cast<std::size_t>(next() % bound); }
    // The top 53 bits, as many as a double holds exactly, give a fraction from 0 up to but not
    // including 1; a probability of 0 is therefore never met and one of 1 is met every time.
    bool chance(double probability) { return double(next() >> 11) / double(1ull << 53) < probability; }

private:
    std::uint64_t state_;
};

const char *const packageNames[] = {
    "lodash",          "chalk",       "ansi-styles",    "supports-color",  "debug",          "ms",
    "semver",          "glob",        "minimatch",      "brace-expansion", "balanced-match", "inherits",
    "readable-stream", "safe-buffer", "string_decoder", "util-deprecate",  "yargs",          "yargs-parser",
    "cliui",           "wrap-ansi",   "strip-ansi",     "ansi-regex",      "emoji-regex",    "isexe",
    "escalade",        "picomatch",   "micromatch",     "braces",          "fill-range",     "to-regex-range",
    "is-number",       "graceful-fs", "mkdirp",         "rimraf",          "once",           "wrappy",
    "source-map",      "buffer-from", "commander",      "coffeescript",    "uglify-js",      "esprima",
    "acorn",           "acorn-walk",  "estraverse",     "esutils",         "resolve",        "path-parse",
    "function-bind",   "has",         "object-assign",  "core-util-is",    "isarray",        "tslib",
    "@babel",          "js-tokens",   "loose-envify",
};

const char *const folderWords[] = {
    "lib",   "dist", "src",     "esm",  "cjs",      "test",    "utils", "internal",
    "types", "bin",  "helpers", "docs", "fp",       "modules", "build", "es",
    "umd",   "node", "browser", "core", "polyfill", "plugins", "shims", "compat",
};

const char *const fileStems[] = {
    "index",    "main",     "utils",   "parse",     "stringify", "compile",   "format", "options",
    "errors",   "stream",   "buffer",  "assert",    "iterate",   "chunk",     "merge",  "clone",
    "debounce", "throttle", "memoize", "castArray", "isEqual",   "toString",  "keys",   "values",
    "browser",  "node",     "common",  "types",     "helpers",   "constants", "legacy", "polyfill",
};

// The repeated ".js" is its weight: three draws in eight. With no ".coffee" here, filling up the
// dependency tree leaves the number of sources as it was asked for.
const char *const fileExtensions[] = {".js", ".js", ".js", ".d.ts", ".js.map", ".mjs", ".cjs", ".json"};

const char *const fixedFiles[] = {"package.json", "README.md", "LICENSE", "CHANGELOG.md"};

// The folder the dependency tree stands in. It has the shape of a
// node_modules, but not the name: Torvane leaves a real node_modules alone,
// and the figures are of walking and watching a tree this large.
const std::string packagesFolder = "vendor_modules";

struct Folder {
    std::string relative; // empty for the root
    int depth = 0;
    bool holdsPackages = false; // a packages folder
    // Files and folders share this set, since the file system would not let a file and a folder
    // have the same name either.
    std::unordered_set<std::string> names;
};

// One entry still to be made. The plan lists a folder before anything inside it, and the writing
// loop relies on that.
struct Planned {
    std::string relative;
    bool folder = false;
    std::string content;
};

// A name not yet used in folder; a clash gets a numbered suffix before its
// extension, the way copies of a file are named.
std::string uniqueName(Folder &folder, const std::string &stem, const std::string &extension)
{
    std::string name = stem + extension;
    // The insertion is test and reservation in one. With index.js taken, the next tries are
    // index-2.js and index-3.js.
    for (int copy = 2; !folder.names.insert(name).second; ++copy)
        name = stem + "-" + std::to_string(copy) + extension;
    return name;
}

std::string childPath(const Folder &parent, const std::string &name)
{
    return parent.relative.empty() ? name : parent.relative + "/" + name;
}

template <std::size_t N> const char *pick(Random &random, const char *const (&words)[N])
{
    return words[random.below(N)];
}

} // namespace

TreeStats TreeGenerator::generate(const std::string &root, std::string *error)
{
    Random random(shape_.seed);
    // Rounded to the nearest whole number: 10,000 entries at 0.14 give 1,400 folders. The fixed
    // part makes five folders whatever this says, so a tree of 30 entries, which works out at 4,
    // gets five and skips the loop for dependency folders.
    const int totalFolders = std::max(3, int(double(shape_.entries) * shape_.folderShare + 0.5));
    const int coffeeFiles = std::max(1, shape_.coffeeFiles);

    std::vector<Folder> folders;
    folders.reserve(std::size_t(totalFolders) + 1);
    std::vector<Planned> plan;
    plan.reserve(std::size_t(shape_.entries));

    // Returns an index rather than a reference, because the list may move as it grows. For the
    // same reason parent must not be used after the child has been pushed.
    auto addFolder = [&](std::size_t parentIndex, const std::string &stem) -> std::size_t {
        Folder &parent = folders[parentIndex];
        const std::string name = uniqueName(parent, stem, "");
        Folder child;
        child.relative = childPath(parent, name);
        child.depth = parent.depth + 1;
        child.holdsPackages = name == packagesFolder;
        plan.push_back({child.relative, true, {}});
        folders.push_back(std::move(child));
        return folders.size() - 1;
    };
    auto addFile = [&](std::size_t parentIndex, const std::string &stem, const std::string &extension,
                       std::string content) {
        Folder &parent = folders[parentIndex];
        plan.push_back({childPath(parent, uniqueName(parent, stem, extension)), false, std::move(content)});
    };

    // The root is index 0 at depth 0. It is not in the plan, so it is neither made nor counted.
    folders.push_back(Folder{});
    // The project's own part: a few files at the top, the sources in src/.
    addFile(0, "package", ".json", "{}\n");
    addFile(0, "README", ".md", "");
    addFile(0, ".gitignore", "", packagesFolder + "\n");
    addFile(0, "app", ".coffee", "square = (x) -> x * x\n");
    const std::size_t src = addFolder(0, "src");
    const std::size_t srcFolders[] = {src, addFolder(src, "models"), addFolder(src, "views"),
                                      addFolder(src, "lib")};
    const std::size_t modules = addFolder(0, packagesFolder);
    // Counting from 1 allows for app.coffee, which is the first source. The rest go round the four
    // folders: module1 to models, module2 to views, module3 to lib, module4 to src itself.
    for (int i = 1; i < coffeeFiles; ++i) {
        const std::size_t folder = srcFolders[std::size_t(i) % std::size(srcFolders)];
        addFile(folder, "module" + std::to_string(i), ".coffee",
                "value" + std::to_string(i) + " = (x) -> x + " + std::to_string(i) + "\n");
    }

    // The dependency tree. Each new folder first draws its depth, from a
    // spread that is bushy a few levels down with a thin tail of long chains
    // of nested packages, then a random parent one level up; that keeps the
    // mean path length of every tree near the same value, whatever its size
    // or seed. Below a packages folder come packages; inside a package now
    // and then another packages folder, as nested dependencies are installed.
    static constexpr double depthWeights[] = {0, 0, 8, 12, 15, 16, 15, 12, 9, 6, 4, 2, 1};
    // Indexes of the dependency folders by level, the packages folder alone on level 1. maxDepth
    // must be at least 2, because the first folder below it goes to level 2.
    std::vector<std::vector<std::size_t>> byDepth(std::size_t(shape_.maxDepth) + 1);
    byDepth[std::size_t(folders[modules].depth)].push_back(modules);
    std::vector<std::size_t> dependencyFolders{modules};
    double totalWeight = 0;
    // Folders stop one level short of maxDepth, which leaves the last level to files. With the
    // default of 12, levels 2 to 11 take part and their weights add up to 99.
    for (int depth = 2; depth < shape_.maxDepth && depth < int(std::size(depthWeights)); ++depth)
        totalWeight += depthWeights[depth];
    while (int(folders.size()) - 1 < totalFolders) {
        double draw = double(random.next() >> 11) / double(1ull << 53) * totalWeight;
        int depth = 2;
        // Takes off one weight after another until the draw falls inside one. A draw of 30 passes
        // level 2 (30 - 8 = 22) and level 3 (22 - 12 = 10) and stops at level 4, whose weight is
        // 15.
        while (depth + 1 < shape_.maxDepth && depth + 1 < int(std::size(depthWeights)) &&
               draw >= depthWeights[depth]) {
            draw -= depthWeights[depth];
            ++depth;
        }
        // A level can be drawn before there is a folder above it. Moving up ends at level 2 at the
        // latest, since level 1 holds the packages folder from the start.
        while (byDepth[std::size_t(depth - 1)].empty())
            --depth;
        const std::vector<std::size_t> &parents = byDepth[std::size_t(depth - 1)];
        const std::size_t parent = parents[random.below(parents.size())];
        std::string stem;
        // A second packages folder in the same parent would get a numbered suffix and no longer be
        // recognised by its name, hence the look at the names already taken.
        if (folders[parent].holdsPackages)
            stem = pick(random, packageNames);
        else if (random.chance(0.12) && !folders[parent].names.count(packagesFolder))
            stem = packagesFolder;
        else
            stem = pick(random, folderWords);
        const std::size_t child = addFolder(parent, stem);
        dependencyFolders.push_back(child);
        byDepth[std::size_t(depth)].push_back(child);
    }

    // The fixed part is not cut down for a small request: with 20 sources it comes to 28 entries
    // by itself.
    while (int(plan.size()) < shape_.entries) {
        const std::size_t parent = dependencyFolders[random.below(dependencyFolders.size())];
        // A file here would lie below maxDepth. The packages folder on level 1 remains a possible
        // parent, so the loop gets on.
        if (folders[parent].depth >= shape_.maxDepth)
            continue;
        if (random.chance(0.15)) {
            const std::string fixed = pick(random, fixedFiles);
            addFile(parent, fixed, "", "");
        } else {
            addFile(parent, pick(random, fileStems), pick(random, fileExtensions), "");
        }
    }

    TreeStats stats;
    double pathCharacters = 0;
    for (const Planned &entry : plan) {
        const std::string path = root + "/" + entry.relative;
        if (entry.folder) {
            // An existing folder counts as a failure too, which is why root has to be empty. What
            // was made before a failure stays on disk.
            if (::mkdir(path.c_str(), 0755) != 0) {
                if (error)
                    *error = path + ": " + std::strerror(errno);
                return {};
            }
            ++stats.folders;
        } else {
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd < 0 ||
                (!entry.content.empty() &&
                 ::write(fd, entry.content.data(), entry.content.size()) != ssize_t(entry.content.size()))) {
                // The reason is put into words before close(), which may change errno.
                if (error)
                    *error = path + ": " + std::strerror(errno);
                if (fd >= 0)
                    ::close(fd);
                return {};
            }
            ::close(fd);
            if (entry.relative.ends_with(".coffee"))
                ++stats.coffeeFiles;
        }
        // One level more than there are slashes: src/models/module1.coffee has two and lies on
        // level 3.
        int depth = 1;
        for (char c : entry.relative)
            depth += c == '/';
        stats.deepest = std::max(stats.deepest, depth);
        pathCharacters += double(entry.relative.size());
        ++stats.entries;
    }
    stats.meanPathLength = stats.entries ? pathCharacters / stats.entries : 0;
    return stats;
}

std::string TreeGenerator::describe(const TreeStats &stats)
{
    // A longer line would be cut to 199 characters, not written past the end.
    char line[200];
    std::snprintf(line, sizeof line,
                  "%d entries, %.1f%% folders, %d .coffee files, %d levels deep, mean relative path %.1f "
                  "characters",
                  stats.entries, stats.entries ? 100.0 * stats.folders / stats.entries : 0.0,
                  stats.coffeeFiles, stats.deepest, stats.meanPathLength);
    return line;
}
