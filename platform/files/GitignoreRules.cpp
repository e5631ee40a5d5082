/*
 * Finds the git repository around a listed folder once, in the constructor, then answers for each
 * path whether git ignores it. Construction ends either with an open handle and a prefix, or with
 * problem_ set and a null handle, after which ignores is false for every path.
 */
#include "platform/files/GitignoreRules.h"

#include "platform/files/NativePath.h"

#include <git2.h>

#include <climits>
#include <cstdlib>
#include <memory>

namespace {

void initialiseOnce()
{
    // Never shut down: rules live as long as the records that own them, up to
    // the end of the process, and each thread may ask its own.
    static std::once_flag once;
    std::call_once(once, [] { git_libgit2_init(); });
}

std::string realPathOf(const char *path)
{
    // realpath allocates the result itself when given null, so free must release it. A failure
    // gives an empty string, which the constructor refuses.
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(path, nullptr), &std::free);
    return real ? std::string(real.get()) : std::string();
}

QString lastError()
{
    const git_error *error = git_error_last();
    return error && error->message ? QString::fromUtf8(error->message) : QStringLiteral("unknown error");
}

} // namespace

GitignoreRules::GitignoreRules(const QByteArray &folder)
{
    initialiseOnce();
    const QString shown = NativePath::readable(NativePath::toText(folder));
    const auto refuse = [&](const QString &why) {
        problem_ = QStringLiteral("%1 %2, so its .gitignore files are not read").arg(shown, why);
        if (repository_)
            git_repository_free(repository_);
        // Nulled so that the destructor does not free the handle again.
        repository_ = nullptr;
    };
    const int opened = git_repository_open_ext(&repository_, folder.constData(), 0, nullptr);
    if (opened == GIT_ENOTFOUND) {
        refuse(QStringLiteral("is not in a git repository"));
        return;
    }
    if (opened != 0) {
        // lastError runs before refuse frees the repository, so the message is still the open's
        // own.
        refuse(QStringLiteral("is in a git repository that cannot be read (%1)").arg(lastError()));
        return;
    }
    const char *workdir = git_repository_workdir(repository_);
    if (!workdir) {
        refuse(QStringLiteral("is in a bare git repository, which has no work tree"));
        return;
    }
    // Both sides real, since the folder may be listed through a link.
    const std::string top = realPathOf(workdir);
    const std::string own = realPathOf(folder.constData());
    // A shared prefix is not enough: with top "/src/app", own "/src/apple" matches all 8 bytes,
    // but own[8] is 'l' and not '/', so it is refused.
    if (top.empty() || own.empty() || own.compare(0, top.size(), top) != 0 ||
        (own.size() > top.size() && top != "/" && own[top.size()] != '/')) {
        refuse(QStringLiteral("is not in the work tree of its git repository"));
        return;
    }
    if (own.size() > top.size()) {
        // For top "/src/app" and own "/src/app/lib" this takes "lib", stored as "lib/". A top of
        // "/" already ends in the separator, so only 1 byte is skipped.
        prefix_ = own.substr(top == "/" ? 1 : top.size() + 1);
        prefix_ += '/';
    }
}

GitignoreRules::~GitignoreRules()
{
    if (repository_)
        git_repository_free(repository_);
}

bool GitignoreRules::ignores(std::string_view relativePath) const
{
    if (!repository_ || relativePath.empty())
        return false;
    std::string path = prefix_;
    path.append(relativePath);
    int ignored = 0;
    const std::lock_guard lock(mutex_);
    // libgit2 wants the path from the repository's top: "lib/" and "a.o" give "lib/a.o". A failed
    // query counts as not ignored.
    return git_ignore_path_is_ignored(&ignored, repository_, path.c_str()) == 0 && ignored == 1;
}
