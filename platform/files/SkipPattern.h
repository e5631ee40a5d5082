#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// One line of a folder's own list of what to leave alone, read the way a
// .gitignore line is read, so that what a user knows from git means the same
// here: a name without "/" matches an entry of that name at any depth; one
// with a "/" before its end is anchored at the listed folder; a trailing "/"
// matches folders only; "*" and "?" stay within one name, "**" spans folders;
// a leading "!" lets in again what an earlier line left out.
class SkipPattern {
public:
    // None for a line that says nothing: blank, or a "#" comment.
    static std::optional<SkipPattern> parse(std::string_view line);

    bool negates() const { return negated_; }
    // Whether the pattern looks at an entry's own name alone.
    bool anchored() const { return anchored_; }
    // relativePath: below the listed folder, "/"-separated, not empty; name:
    // its last part.
    bool matches(std::string_view relativePath, std::string_view name, bool isFolder) const;

private:
    SkipPattern() = default;

    struct Piece {
        std::string text;
        bool literal = true;
        // "**" as a whole piece: any number of folders.
        bool anyDepth = false;
    };

    static Piece pieceOf(std::string_view text);
    static bool matchesPiece(const Piece &piece, std::string_view part);
    bool matchesFrom(std::size_t piece, const std::vector<std::string_view> &parts, std::size_t part) const;

    // One piece for a pattern that is not anchored.
    std::vector<Piece> pieces_;
    bool anchored_ = false;
    bool folderOnly_ = false;
    bool negated_ = false;
};
