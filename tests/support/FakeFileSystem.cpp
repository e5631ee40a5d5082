#include "support/FakeFileSystem.h"

void FakeFileSystem::enumerate(const QByteArray &root, const Visitor &visit) const
{
    walkedRoots.append(root);
    // A copy, so a visitor that changes the list does not pull it away under the loop.
    const auto listed = entries;
    for (const auto &[path, modified] : listed)
        visit(path, modified);
}
