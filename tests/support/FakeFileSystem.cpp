#include "support/FakeFileSystem.h"

std::size_t FakeFileSystem::enumerate(const QByteArray &root, std::string_view nameEnding,
                                      const Visitor &visit) const
{
    walkedRoots.append(root);
    // A copy, so a visitor that changes the list does not pull it away under the loop.
    const auto listed = entries;
    for (const auto &[path, modified] : listed) {
        if (std::string_view(path).ends_with(nameEnding))
            visit(path, modified);
    }
    return listed.size();
}
