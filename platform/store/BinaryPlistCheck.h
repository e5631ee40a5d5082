#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <optional>

// Checks the framing of a binary property list on its raw bytes, before the
// property-list library is given them. The library trusts the framing: it
// recurses once per level of nesting (a value nested a hundred thousand deep
// overflows the stack) and parses a shared object anew for every reference to
// it (forty objects that each refer twice to the next make a trillion values).
// Everything here is walked without recursion, in time linear in the size of
// the data, so a stored value left by a damaged file, another tool or a person
// costs a start nothing.
class BinaryPlistCheck {
public:
    // Levels of containers from the top object down, the top one included. A
    // stored folder list nests four deep.
    static constexpr int maxNesting = 64;
    // Values the library would make, counting every reference to a shared
    // object as the copy it becomes. A folder takes about fifteen, so this
    // holds tens of thousands of folders.
    static constexpr std::uint64_t maxValues = 1u << 20;

    // Nothing when the library may parse data; otherwise why not, in words
    // that fit "could not be read (...)".
    static std::optional<QString> findProblem(const QByteArray &data);
};
