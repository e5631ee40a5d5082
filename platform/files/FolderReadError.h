#pragma once

#include <QString>

// Why a folder could not be listed, and what the user can do about it, in
// words: the errno of opening it, as a phrase that follows the folder's path.
class FolderReadError {
public:
    // "permission denied", "it was replaced by a link while it was read"...
    static QString reason(int error);
    // A sentence that says what to do, or an empty text when nothing helps
    // but waiting for the next scan.
    static QString advice(int error);
};
