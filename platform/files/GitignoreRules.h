#pragma once

#include <QByteArray>
#include <QString>

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

struct git_repository;

// The .gitignore files of the repository a listed folder is in, with git's
// own rules (negation, anchoring, folders only, nested files,
// .git/info/exclude), read by libgit2, which also keeps what it read of them
// until a file changes. The listed folder may lie anywhere below the
// repository's top. Safe to ask from several threads: one repository handle,
// taken in turn.
class GitignoreRules {
public:
    // folder: the listed folder's path, by its bytes.
    explicit GitignoreRules(const QByteArray &folder);
    ~GitignoreRules();
    GitignoreRules(const GitignoreRules &) = delete;
    GitignoreRules &operator=(const GitignoreRules &) = delete;

    // Why no .gitignore is read, in a sentence; none while they are.
    const std::optional<QString> &problem() const { return problem_; }
    // relativePath: below the listed folder, "/"-separated, not empty;
    // libgit2 looks on disk whether it names a folder.
    bool ignores(std::string_view relativePath) const;

private:
    mutable std::mutex mutex_;
    git_repository *repository_ = nullptr;
    // Where the listed folder lies below the repository's top, ending in "/";
    // empty when it is the top.
    std::string prefix_;
    std::optional<QString> problem_;
};
