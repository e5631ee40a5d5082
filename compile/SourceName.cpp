/*
 * Tests names against one table of endings and derives output names from it, so the scan's filter,
 * the literate test and the renaming agree.
 */
#include "compile/SourceName.h"

#include <array>

namespace {

// Longest first: "a.coffee.md" must lose ".coffee.md", not be taken for a
// name without a source's ending.
constexpr std::array<std::string_view, 3> sourceEndings = {".coffee.md", ".litcoffee", ".coffee"};

} // namespace

const NameEndings &SourceName::endings()
{
    static const NameEndings endings{sourceEndings[0], sourceEndings[1], sourceEndings[2]};
    return endings;
}

bool SourceName::isSource(std::string_view name)
{
    return endings().matches(name);
}

bool SourceName::isLiterate(std::string_view name)
{
    // Goes by position: the literate endings must stay the table's first two.
    return name.ends_with(sourceEndings[0]) || name.ends_with(sourceEndings[1]);
}

QByteArray SourceName::outputName(const QByteArray &source)
{
    const std::string_view name(source.constData(), std::size_t(source.size()));
    for (const std::string_view ending : sourceEndings) {
        // A bare ".coffee" loses all seven bytes and gives ".js"; "a.coffee.md" loses ten and
        // gives "a.js".
        if (name.ends_with(ending))
            return source.chopped(qsizetype(ending.size())) + ".js";
    }
    return source + ".js";
}
