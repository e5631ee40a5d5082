#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

// Which compiler script compiles a listed folder's sources: the one
// Preferences name, or the folder's own, which came with the folder and so
// runs only once the user has let it. The record asks before each run; the
// controller is the one that puts the question to the user.
class FolderCompilers {
public:
    // Puts the question to the user without waiting for the answer, which
    // comes back through answer().
    class Question {
    public:
        virtual ~Question() = default;
        virtual void askToRunOwnCompiler(const QString &folder, const QString &package,
                                         const QString &version) = 0;
    };

    virtual ~FolderCompilers() = default;

    // The script of folder's own compiler when it may run; none for the one
    // Preferences name. The first time a folder would run its own, the
    // question is asked and the answer is none until the user has given it.
    virtual std::optional<QByteArray> ownCompiler(const QString &folder) = 0;
    // What the folder list says of the compiler folder uses, for a person:
    // "CoffeeScript 1.12.7 (the project's)".
    virtual QString describe(const QString &folder) const = 0;
    virtual void setQuestion(Question *question) = 0;
    // The user's answer for folder: yes lets its own compiler run from now
    // on, in this session and the next ones.
    virtual void answer(const QString &folder, bool mayRun) = 0;
};
