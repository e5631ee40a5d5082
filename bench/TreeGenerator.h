#pragma once

#include <cstdint>
#include <string>

// What a generated tree should look like. The defaults give the shape of a
// web project as users keep them: a small src/ of sources beside a large
// dependency tree that nests packages inside packages.
struct TreeShape {
    // Entries below the root, files and folders together.
    int entries = 10000;
    double folderShare = 0.14;
    // ".coffee" files under src/ (and one directly in the root, app.coffee).
    int coffeeFiles = 20;
    // Deepest level an entry may sit at, counted from the root's children as 1.
    int maxDepth = 12;
    std::uint64_t seed = 1;
};

// What was built, measured on the tree itself.
struct TreeStats {
    int entries = 0;
    int folders = 0;
    int coffeeFiles = 0;
    int deepest = 0;
    double meanPathLength = 0; // characters of the relative path, on average
};

// Builds project-shaped trees on disk, the same tree for the same shape and
// seed on every machine (its own random numbers, not the library's, whose
// distributions differ between standard libraries).
class TreeGenerator {
public:
    explicit TreeGenerator(const TreeShape &shape) : shape_(shape) {}

    // root must exist and be empty. Returns the stats, or entries == 0 when a
    // file could not be made (the reason is in error).
    TreeStats generate(const std::string &root, std::string *error = nullptr);

    // A human line about a tree, for the details of a run.
    static std::string describe(const TreeStats &stats);

private:
    TreeShape shape_;
};
