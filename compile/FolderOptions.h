#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <optional>
#include <string>
#include <vector>

class UserDefaults;

// Where a source folder's outputs go: both relative to the watched folder,
// "/"-separated, without "./", "..", or a trailing "/".
struct OutputMapping {
    QString source;
    QString output;
    bool operator==(const OutputMapping &) const = default;
};

// How a watched folder is compiled: what its torvane.json says, defaults for
// what it leaves out. The defaults are how a folder without the file has
// always been compiled.
struct FolderOptions {
    enum class SourceMaps { None, File, Inline };
    enum class Compiler { Project, Default };

    std::vector<OutputMapping> output;
    SourceMaps sourceMaps = SourceMaps::None;
    // None: the Preferences switch decides.
    std::optional<bool> bare;
    bool header = true;
    bool literate = true;
    std::vector<std::string> skip{"node_modules"};
    bool gitignore = false;
    Compiler compiler = Compiler::Project;
    bool removeOutputs = false;
    // Keys this version does not know, kept as they were so that writing the
    // file back loses nothing a newer version or a teammate put there.
    QJsonObject unknown;

    bool operator==(const FolderOptions &) const = default;
    bool isDefault() const { return *this == FolderOptions(); }
    // What differs from the defaults, in a few words for the folder's row:
    // "maps · src → lib"; empty when nothing does.
    QString summary() const;
    // The output folder of a source, by its path relative to the watched
    // folder: the mapping's output with the source's sub-folders mirrored, or
    // none when no mapping holds it (the output goes beside the source).
    std::optional<QString> outputFolderOf(const QString &relativeSource) const;
};

// The torvane.json at a watched folder's root.
class FolderOptionsFile {
public:
    static inline const QString fileName = QStringLiteral("torvane.json");

    struct Read {
        FolderOptions options; // the defaults when the file is absent or unusable
        bool present = false;
        // Why the file could not be used, naming its line:
        // "torvane.json, line 3: a comma is missing". The folder compiles with
        // the defaults meanwhile.
        std::optional<QString> problem;
        // Each value that was refused (a mapping outside the folder, a
        // "compiler" that names a program), in words; the rest of the file holds.
        QStringList refused;
        QStringList unknownKeys;
    };

    // folder: the watched folder's path, by its bytes.
    static Read read(const QByteArray &folder);
    static Read parse(const QByteArray &json);
    // The file's text: the keys whose value differs from the default, and the
    // unknown keys, indented, ending in a newline.
    static QByteArray serialize(const FolderOptions &options);
    // Writes the file whole or not at all; the reason in words when it could
    // not be written.
    static std::optional<QString> write(const QByteArray &folder, const FolderOptions &options);
};

// The compiler script a user chose for one folder in Folder Options, kept in
// the user's own settings ("folderCompilers"), never in the folder.
class ChosenCompilers {
public:
    static std::optional<QString> forFolder(const UserDefaults &defaults, const QString &folder);
    // An empty script forgets the choice.
    static void setForFolder(UserDefaults &defaults, const QString &folder, const QString &script);
};
