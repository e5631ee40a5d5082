#pragma once

#include "platform/files/NameEndings.h"

#include <QByteArray>

#include <string_view>

// Which names are sources and what the compiler names their output: the one
// rule the scan, the batch and the tests read. Byte-exact and case-sensitive,
// as the compiler's own directory mode is: "a.coffee", "a.litcoffee" and
// "a.coffee.md" are sources (the last two literate, which the compiler tells
// by the name alone); "A.COFFEE", "a.coffee~", "a.md" and "x.coffee.markdown"
// are not. A hidden file named just ".coffee" is one.
class SourceName {
public:
    // The endings a scan asks the walk for, and nothing else: a dependency
    // folder of 100,000 files costs a scan its listings and the snapshot
    // nothing.
    static const NameEndings &endings();
    // name: a file's own name or its path, whose last part decides.
    static bool isSource(std::string_view name);
    // A source the compiler reads as Markdown with code in it: ".litcoffee"
    // and ".coffee.md".
    static bool isLiterate(std::string_view name);
    // The path of the ".js" the compiler writes beside source: the source's
    // ending replaced ("a.litcoffee" and "a.coffee.md" both give "a.js"); a
    // path that is no source's gets ".js" added.
    static QByteArray outputName(const QByteArray &source);
};
