#pragma once

#include <QByteArray>
#include <QString>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What below a listed folder is left alone: not walked by the scans, not
// watched, not polled, so nothing in it is compiled or heard. Every walk of a
// listed folder asks the rule it was given, never a rule of its own, so one
// listed folder is left alone the same way by all of them. The rule judges
// what lies below the listed folder only: the listed folder itself is walked
// whole, since the user chose it.
//
// The default rule is the one every folder had before it could say more: a
// folder named node_modules holds the packages a project installed, thousands
// of folders of code the user does not own, which its own compiler never
// compiles either.
//
// A folder's own rule is a list of patterns in the manner of .gitignore, and
// may add the .gitignore files of the repository the folder is in. The user's
// list is asked first: the last of its patterns that matches decides, so a
// "!" of theirs lets in what a .gitignore leaves out. Where none of it
// matches, the .gitignore files decide, read by libgit2 with git's own rules.
//
// A copy costs a reference count: what the patterns compile to, and the open
// repository, are shared and never change. The rule may be asked from any
// thread (the poller asks from its own).
class SkippedFolders {
public:
    static constexpr std::string_view dependencyFolder = "node_modules";

    // The default rule: a folder named node_modules, at any depth.
    SkippedFolders() = default;
    // patterns: one a line as in a .gitignore, blank ones and "#" comments
    // ignored. gitignoreRoot: the listed folder's path by its bytes, when its
    // .gitignore files count; empty when they do not.
    SkippedFolders(const std::vector<std::string> &patterns, const QByteArray &gitignoreRoot);

    // relativePath: "/"-separated below the listed folder, no leading "/"; ""
    // is the listed folder, never skipped. The answer is the entry's own: a
    // walk asks it of a folder before it enters, so an entry below a skipped
    // folder is never asked about, and a pattern that would match that entry
    // is not needed to leave it alone.
    bool skips(std::string_view relativePath, bool isFolder) const
    {
        if (!compiled_) {
            // The walks ask for every folder of trees of a hundred thousand
            // folders: the default rule costs them one comparison.
            if (!isFolder || relativePath.size() < dependencyFolder.size())
                return false;
            const std::size_t slash = relativePath.rfind('/');
            return relativePath.substr(slash == std::string_view::npos ? 0 : slash + 1) == dependencyFolder;
        }
        return compiledSkips(relativePath, isFolder);
    }

    // Whether the answer of skips depends on the entry's own name alone, so
    // that a walk may pass the name for the path and build no path for it.
    bool judgesByNameAlone() const;

    // Why the .gitignore files asked for are not read ("… is not in a git
    // repository, so its .gitignore files are not read"); none when they are,
    // or were not asked for. The rest of the rule holds either way.
    std::optional<QString> gitignoreProblem() const;

    // The same patterns and the same .gitignore root.
    bool operator==(const SkippedFolders &other) const;

private:
    struct Compiled;
    bool compiledSkips(std::string_view relativePath, bool isFolder) const;

    // None for the default rule.
    std::shared_ptr<const Compiled> compiled_;
};
