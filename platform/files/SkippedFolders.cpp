/*
 * Decides whether an entry is left alone, from parsed patterns and, if asked for, the .gitignore
 * files. The constructor fills a Compiled once and then shares it as const between copies of the
 * rule. A lookup goes through the patterns from last to first and reaches the .gitignore rules
 * only when none matched.
 */
#include "platform/files/SkippedFolders.h"

#include "platform/files/GitignoreRules.h"
#include "platform/files/SkipPattern.h"

struct SkippedFolders::Compiled {
    std::vector<std::string> patterns;
    QByteArray gitignoreRoot;
    std::vector<SkipPattern> rules;
    // True while no rule is anchored and no .gitignore root is set: a bare name then gets the same
    // answer as the full path.
    bool nameAlone = true;
    // None when the folder's .gitignore files do not count.
    std::unique_ptr<GitignoreRules> gitignore;
};

namespace {

// Git keeps its own records there, never a source, and never looks inside
// for what it ignores either.
constexpr std::string_view gitFolder = ".git";

} // namespace

SkippedFolders::SkippedFolders(const std::vector<std::string> &patterns, const QByteArray &gitignoreRoot)
{
    auto compiled = std::make_shared<Compiled>();
    compiled->patterns = patterns;
    compiled->gitignoreRoot = gitignoreRoot;
    for (const std::string &line : patterns) {
        if (std::optional<SkipPattern> rule = SkipPattern::parse(line)) {
            compiled->nameAlone = compiled->nameAlone && !rule->anchored();
            compiled->rules.push_back(std::move(*rule));
        }
    }
    if (!gitignoreRoot.isEmpty()) {
        compiled->nameAlone = false;
        compiled->gitignore = std::make_unique<GitignoreRules>(gitignoreRoot);
    }
    // Set even for an empty list, so this rule replaces the default: node_modules is then walked
    // unless a pattern or a .gitignore leaves it out.
    compiled_ = std::move(compiled);
}

bool SkippedFolders::compiledSkips(std::string_view relativePath, bool isFolder) const
{
    if (relativePath.empty())
        return false;
    const std::size_t slash = relativePath.rfind('/');
    const std::string_view name = relativePath.substr(slash == std::string_view::npos ? 0 : slash + 1);
    const std::vector<SkipPattern> &rules = compiled_->rules;
    for (auto rule = rules.rbegin(); rule != rules.rend(); ++rule) {
        if (rule->matches(relativePath, name, isFolder))
            return !rule->negates();
    }
    if (!compiled_->gitignore)
        return false;
    // Comes after the patterns, so a "!.git" in the list has already let the folder in.
    if (isFolder && name == gitFolder)
        return true;
    return compiled_->gitignore->ignores(relativePath);
}

bool SkippedFolders::judgesByNameAlone() const
{
    return !compiled_ || compiled_->nameAlone;
}

std::optional<QString> SkippedFolders::gitignoreProblem() const
{
    if (!compiled_ || !compiled_->gitignore)
        return std::nullopt;
    return compiled_->gitignore->problem();
}

bool SkippedFolders::operator==(const SkippedFolders &other) const
{
    if (compiled_ == other.compiled_)
        return true;
    if (!compiled_ || !other.compiled_)
        return false;
    // The lines are compared as given, not as parsed: lists that differ only in a "#" comment are
    // unequal.
    return compiled_->patterns == other.compiled_->patterns &&
           compiled_->gitignoreRoot == other.compiled_->gitignoreRoot;
}
