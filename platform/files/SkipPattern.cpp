/*
 * Turns one ignore line into pieces split at "/" and tests entries against them. Parsing strips
 * blanks, the "!" and the outer slashes in a fixed order, noting what each one means; matching
 * then compares either the entry's name with the single piece or the whole relative path piece by
 * piece. Plain names are compared as strings, the rest go through fnmatch.
 */
#include "platform/files/SkipPattern.h"

#include <fnmatch.h>

#include <algorithm>

namespace {

bool hasWildcard(std::string_view text)
{
    // A backslash counts too, so that fnmatch takes the escape off; a plain comparison would look
    // for the backslash in the name.
    return text.find_first_of("*?[\\") != std::string_view::npos;
}

// Trailing blanks are git's too: an editor leaves them, a user never means
// them, unless a backslash keeps one.
std::string_view trimmed(std::string_view line)
{
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
        line.remove_suffix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) {
        if (line.size() >= 2 && line[line.size() - 2] == '\\')
            break;
        line.remove_suffix(1);
    }
    return line;
}

} // namespace

std::optional<SkipPattern> SkipPattern::parse(std::string_view line)
{
    line = trimmed(line);
    if (line.empty() || line.front() == '#')
        return std::nullopt;
    SkipPattern pattern;
    if (line.front() == '!') {
        pattern.negated_ = true;
        line.remove_prefix(1);
    }
    while (!line.empty() && line.back() == '/') {
        pattern.folderOnly_ = true;
        line.remove_suffix(1);
    }
    // Looked for after the trailing slashes are gone and before the leading ones go: "build/"
    // stays a name for any depth, "/build" is anchored.
    if (line.find('/') != std::string_view::npos)
        pattern.anchored_ = true;
    while (!line.empty() && line.front() == '/')
        line.remove_prefix(1);
    // Lines such as "!" or "/" end here, so a parsed pattern has at least one piece, which matches
    // relies on when it takes the front one.
    if (line.empty())
        return std::nullopt;
    if (!pattern.anchored_) {
        pattern.pieces_.push_back(pieceOf(line));
        return pattern;
    }
    for (std::size_t start = 0; start <= line.size();) {
        const std::size_t slash = std::min(line.find('/', start), line.size());
        if (slash > start)
            pattern.pieces_.push_back(pieceOf(line.substr(start, slash - start)));
        start = slash + 1;
    }
    return pattern;
}

SkipPattern::Piece SkipPattern::pieceOf(std::string_view text)
{
    Piece piece;
    piece.text = std::string(text);
    piece.anyDepth = text == "**";
    piece.literal = !hasWildcard(text);
    return piece;
}

bool SkipPattern::matchesPiece(const Piece &piece, std::string_view part)
{
    if (piece.literal)
        return part == piece.text;
    // "*" matches a leading dot as git's does: no FNM_PERIOD.
    return ::fnmatch(piece.text.c_str(), std::string(part).c_str(), FNM_PATHNAME) == 0;
}

bool SkipPattern::matches(std::string_view relativePath, std::string_view name, bool isFolder) const
{
    if (folderOnly_ && !isFolder)
        return false;
    if (!anchored_)
        return matchesPiece(pieces_.front(), name);
    std::vector<std::string_view> parts;
    for (std::size_t start = 0; start <= relativePath.size();) {
        const std::size_t slash = std::min(relativePath.find('/', start), relativePath.size());
        parts.push_back(relativePath.substr(start, slash - start));
        start = slash + 1;
    }
    return matchesFrom(0, parts, 0);
}

bool SkipPattern::matchesFrom(std::size_t piece, const std::vector<std::string_view> &parts,
                              std::size_t part) const
{
    for (; piece < pieces_.size(); ++piece, ++part) {
        const Piece &current = pieces_[piece];
        if (current.anyDepth) {
            // A trailing "**" is what lies inside a folder, not the folder
            // itself, so a "!" can still let one of its entries in.
            const std::size_t least = piece + 1 == pieces_.size() ? 1 : 0;
            for (std::size_t taken = least; part + taken <= parts.size(); ++taken) {
                if (matchesFrom(piece + 1, parts, part + taken))
                    return true;
            }
            return false;
        }
        if (part >= parts.size() || !matchesPiece(current, parts[part]))
            return false;
    }
    // Parts left over mean the entry lies deeper than the pattern reaches: "/src" does not match
    // "src/a".
    return part == parts.size();
}
