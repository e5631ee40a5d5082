#pragma once

#include <string_view>

// The folders below a listed folder that are left alone: not walked by the
// scans, not watched, not polled, so nothing in them is compiled or heard.
// Every walk of a listed folder asks the rule it was given, never a rule of
// its own, so one listed folder is left alone the same way by all of them.
// The rule judges the folders below the listed one only: a listed folder that
// matches is still walked whole, since the user chose it.
//
// Today every listed folder has the same rule: a folder named node_modules
// holds the packages a project installed, thousands of folders of code the
// user does not own, which its own compiler never compiles either.
class SkippedFolders {
public:
    static constexpr std::string_view dependencyFolder = "node_modules";

    SkippedFolders() = default;

    // name: the folder's own name, as its parent lists it.
    bool skips(std::string_view name) const { return name == dependencyFolder; }
};
