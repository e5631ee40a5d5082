#include "support/FakeFileSystem.h"

WalkSummary FakeFileSystem::enumerate(const QByteArray &root, const NameEndings &names,
                                      const SkippedFolders &, const Visitor &visit) const
{
    walkedRoots.append(root);
    // A copy, so a visitor that changes the list does not pull it away under the loop.
    const auto listed = entries;
    for (const auto &[path, modified] : listed) {
        if (names.matches(path))
            visit(path, modified);
    }
    return {listed.size(), {}};
}
