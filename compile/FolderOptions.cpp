/*
 * Turns a watched folder's JSON options file into a FolderOptions value and back, and answers from
 * that value where a source's output goes. Reading goes from read to parse, which hands keys to
 * small readers; each writes into the options or adds a sentence to a list of refusals, so one bad
 * value does not cost the others. Writing goes from write to serialize, which stores what differs
 * from the defaults along with the keys parse did not know. The compiler script chosen for a
 * folder takes another path: it is kept in the user's defaults, keyed by folder, and not in the
 * folder's file.
 */
#include "compile/FolderOptions.h"

#include "platform/store/DefaultsKey.h"
#include "platform/store/UserDefaults.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QJsonValue>
#include <QSaveFile>

#include <algorithm>
#include <functional>

namespace {

const QString outputKey = QStringLiteral("output");
const QString sourceMapsKey = QStringLiteral("sourceMaps");
const QString bareKey = QStringLiteral("bare");
const QString headerKey = QStringLiteral("header");
const QString literateKey = QStringLiteral("literate");
const QString skipKey = QStringLiteral("skip");
const QString gitignoreKey = QStringLiteral("gitignore");
const QString compilerKey = QStringLiteral("compiler");
const QString removeOutputsKey = QStringLiteral("removeOutputs");

// A new key must be listed here as well as read in parse. Otherwise parse also files it under the
// unknown ones, and serialize, which starts from those, would keep writing its old value after the
// option went back to the default. The list stands below the keys because objects of one source
// file are initialized in the order they are defined.
const QStringList knownKeys{outputKey, sourceMapsKey, bareKey,     headerKey,       literateKey,
                            skipKey,   gitignoreKey,  compilerKey, removeOutputsKey};

// A folder relative to the watched one, in the one form a mapping is
// compared in: "./src/" and "src" are the same folder. None when it names
// something outside the folder, which a file shared by a team must not
// reach: an absolute path, or one that climbs with "..".
std::optional<QString> insideFolder(const QString &path)
{
    // Checked before the split, which drops empty parts: "/src" would otherwise come out as the
    // harmless-looking "src".
    if (path.startsWith(QLatin1Char('/')) || path.startsWith(QLatin1Char('~')))
        return std::nullopt;
    QStringList parts;
    for (const QString &part : path.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        if (part == QLatin1String("."))
            continue;
        // Any ".." is refused, also in a path such as "a/../b" that would end up inside.
        if (part == QLatin1String(".."))
            return std::nullopt;
        parts.append(part);
    }
    // Both "." and an empty path leave no parts and give an empty string, which stands for the
    // watched folder itself. That is an accepted result, unlike none.
    return parts.join(QLatin1Char('/'));
}

// The words are a clause without a capital or full stop, since problemAt puts them after the file
// name and line.
QString wordsFor(QJsonParseError::ParseError error)
{
    switch (error) {
    case QJsonParseError::UnterminatedObject:
        return QStringLiteral("a comma or a “}” is missing (the file may be cut short)");
    case QJsonParseError::MissingNameSeparator:
        return QStringLiteral("a “:” is missing after a key");
    case QJsonParseError::UnterminatedArray:
        return QStringLiteral("a comma or a “]” is missing (the file may be cut short)");
    case QJsonParseError::MissingValueSeparator:
        return QStringLiteral("a comma is missing");
    case QJsonParseError::IllegalValue:
        return QStringLiteral("a value is not valid here (a word without quotes, or a comma too many)");
    case QJsonParseError::TerminationByNumber:
        return QStringLiteral("the file ends inside a number (it may be cut short)");
    case QJsonParseError::IllegalNumber:
        return QStringLiteral("a number is not valid");
    case QJsonParseError::IllegalEscapeSequence:
        return QStringLiteral("a backslash is followed by something it cannot escape");
    case QJsonParseError::IllegalUTF8String:
        return QStringLiteral("the text is not UTF-8");
    case QJsonParseError::UnterminatedString:
        return QStringLiteral("a text is not closed with a quote (the file may be cut short)");
    case QJsonParseError::MissingObject:
        return QStringLiteral("the file does not begin with “{”");
    case QJsonParseError::GarbageAtEnd:
        return QStringLiteral("something follows the last “}”");
    default:
        return QStringLiteral("the file is not valid JSON");
    }
}

// The line a parse error lies on, from 1. An error at the very end is put on
// the last line that has something on it, not on the empty one after the last
// newline, since that is where a cut-short file stops.
int lineOf(const QByteArray &json, int offset)
{
    // Clamped so that an offset outside the text still gives a line. For "{", newline, "\"bare\":
    // true", newline and offset 15, the end of the text, the loop steps back over the last newline
    // to 14; one newline lies before that, so the line is 2 rather than 3.
    qsizetype end = std::clamp<qsizetype>(offset, 0, json.size());
    if (end == json.size()) {
        while (end > 0 && QChar::isSpace(uchar(json.at(end - 1))))
            --end;
    }
    return int(json.left(end).count('\n')) + 1;
}

QString problemAt(int line, const QString &words)
{
    return QStringLiteral("%1, line %2: %3").arg(FolderOptionsFile::fileName).arg(line).arg(words);
}

// Calls take only for a true or false that is present. A missing key leaves the default silently,
// while null, 1 or "true" leaves it and adds a refusal. The callback lets one reader fill both
// plain flags and the optional "bare".
void readBool(const QJsonObject &object, const QString &key, QStringList &refused,
              const std::function<void(bool)> &take)
{
    const QJsonValue value = object.value(key);
    if (value.isUndefined())
        return;
    if (!value.isBool()) {
        refused.append(QStringLiteral("“%1” must be true or false; the default is used").arg(key));
        return;
    }
    take(value.toBool());
}

// Each pair stands alone: a refused one is dropped with its own message and the rest still apply.
void readOutput(const QJsonValue &value, FolderOptions &options, QStringList &refused)
{
    if (!value.isObject()) {
        refused.append(QStringLiteral("“output” must map source folders to output folders, as "
                                      "{\"src\": \"lib\"}; outputs go beside their sources"));
        return;
    }
    const QJsonObject mapping = value.toObject();
    for (auto it = mapping.begin(); it != mapping.end(); ++it) {
        if (!it.value().isString()) {
            refused.append(QStringLiteral("“output” of “%1” must be a folder's name").arg(it.key()));
            continue;
        }
        const std::optional<QString> source = insideFolder(it.key());
        const std::optional<QString> output = insideFolder(it.value().toString());
        if (!source || !output) {
            refused.append(
                QStringLiteral("“output” %1 → %2 leaves the folder; both must be folders inside it")
                    .arg(it.key(), it.value().toString()));
            continue;
        }
        // The normalized forms are stored, not the text of the file, because outputFolderOf
        // compares prefixes and expects no "./" or closing slash.
        options.output.push_back({*source, *output});
    }
}

void readSkip(const QJsonValue &value, FolderOptions &options, QStringList &refused)
{
    if (!value.isArray()) {
        refused.append(QStringLiteral("“skip” must be a list of folder names, as [\"node_modules\"]; "
                                      "node_modules is skipped meanwhile"));
        return;
    }
    // A list replaces the default patterns rather than adding to them, so [] skips nothing. This
    // comes after the type check so that a value that is no list leaves the defaults in place.
    options.skip.clear();
    for (const QJsonValue &pattern : value.toArray()) {
        if (pattern.isString())
            options.skip.push_back(pattern.toString().toStdString());
        else
            refused.append(QStringLiteral("“skip” holds something that is not a name; it is left out"));
    }
}

} // namespace

// Names the settings that depart from the usual ones, joined by dots; with nothing to tell the
// result is an empty string.
QString FolderOptions::summary() const
{
    const FolderOptions defaults;
    QStringList words;
    if (sourceMaps == SourceMaps::File)
        words.append(QStringLiteral("maps"));
    else if (sourceMaps == SourceMaps::Inline)
        words.append(QStringLiteral("inline maps"));
    for (const OutputMapping &mapping : output) {
        const auto shown = [](const QString &folder) {
            return folder.isEmpty() ? QStringLiteral(".") : folder;
        };
        words.append(QStringLiteral("%1 → %2").arg(shown(mapping.source), shown(mapping.output)));
    }
    // Three states: unset says nothing, while a set false is told as "not bare", because the
    // folder then decides it explicitly.
    if (bare)
        words.append(*bare ? QStringLiteral("bare") : QStringLiteral("not bare"));
    if (!header)
        words.append(QStringLiteral("no header"));
    if (!literate)
        words.append(QStringLiteral("no literate"));
    if (skip != defaults.skip) {
        QStringList names;
        for (const std::string &pattern : skip)
            names.append(QString::fromStdString(pattern));
        words.append(names.isEmpty() ? QStringLiteral("skips nothing")
                                     : QStringLiteral("skips ") + names.join(QStringLiteral(", ")));
    }
    if (gitignore)
        words.append(QStringLiteral("gitignore"));
    if (compiler == Compiler::Default)
        words.append(QStringLiteral("default compiler"));
    if (removeOutputs)
        words.append(QStringLiteral("removes outputs"));
    return words.join(QStringLiteral(" · "));
}

// None means that no mapping holds the source. An empty string is a different answer: the output
// goes to the watched folder itself.
std::optional<QString> FolderOptions::outputFolderOf(const QString &relativeSource) const
{
    // The most particular mapping wins: {"src": "lib", "src/gen": "build"}
    // sends src/gen/a.coffee to build/.
    const OutputMapping *best = nullptr;
    for (const OutputMapping &mapping : output) {
        // The added slash keeps "src" from claiming "srcs/a.coffee". An empty source holds every
        // file, and being the shortest it wins only when no other mapping does.
        const bool holds =
            mapping.source.isEmpty() || relativeSource.startsWith(mapping.source + QLatin1Char('/'));
        if (holds && (!best || mapping.source.size() > best->source.size()))
            best = &mapping;
    }
    if (!best)
        return std::nullopt;
    // With {"src": "lib"}, src/ui/b.coffee leaves "ui/b.coffee" here, then "ui" once the file name
    // is cut, and ends as "lib/ui". The 1 skips the slash after the source; an empty source has
    // none, so its path is taken whole.
    QString below = best->source.isEmpty() ? relativeSource : relativeSource.mid(best->source.size() + 1);
    const qsizetype slash = below.lastIndexOf(QLatin1Char('/'));
    below = slash < 0 ? QString() : below.left(slash);
    if (below.isEmpty())
        return best->output;
    return best->output.isEmpty() ? below : best->output + QLatin1Char('/') + below;
}

// A problem concerns the whole file and returns at once, with the options still at their defaults.
// Refusals concern single values, and reading goes on after them.
FolderOptionsFile::Read FolderOptionsFile::parse(const QByteArray &json)
{
    Read read;
    read.present = true;
    // Tested before parsing so that an empty or blank file gets its own message instead of a
    // syntax error.
    if (json.trimmed().isEmpty()) {
        read.problem = problemAt(1, QStringLiteral("the file is empty"));
        return read;
    }
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError) {
        read.problem = problemAt(lineOf(json, error.offset), wordsFor(error.error));
        return read;
    }
    // Valid JSON can still be an array at the top, which has no keys to read.
    if (!document.isObject()) {
        read.problem = problemAt(1, QStringLiteral("the file must hold one object, in “{ }”"));
        return read;
    }
    const QJsonObject object = document.object();
    FolderOptions &options = read.options;
    if (const QJsonValue value = object.value(outputKey); !value.isUndefined())
        readOutput(value, options, read.refused);
    if (const QJsonValue value = object.value(sourceMapsKey); !value.isUndefined()) {
        // A value that is not text becomes an empty string here, matches none of the names and is
        // refused like a misspelt one.
        const QString maps = value.toString();
        if (maps == QLatin1String("none"))
            options.sourceMaps = FolderOptions::SourceMaps::None;
        else if (maps == QLatin1String("file"))
            options.sourceMaps = FolderOptions::SourceMaps::File;
        else if (maps == QLatin1String("inline"))
            options.sourceMaps = FolderOptions::SourceMaps::Inline;
        else
            read.refused.append(
                QStringLiteral("“sourceMaps” must be \"none\", \"file\" or \"inline\"; no maps "
                               "are written"));
    }
    readBool(object, bareKey, read.refused, [&](bool on) { options.bare = on; });
    readBool(object, headerKey, read.refused, [&](bool on) { options.header = on; });
    readBool(object, literateKey, read.refused, [&](bool on) { options.literate = on; });
    if (const QJsonValue value = object.value(skipKey); !value.isUndefined())
        readSkip(value, options, read.refused);
    readBool(object, gitignoreKey, read.refused, [&](bool on) { options.gitignore = on; });
    // Only the two words are taken. A path written here never reaches the options, so a shared
    // file cannot make a program run by naming it.
    if (const QJsonValue value = object.value(compilerKey); !value.isUndefined()) {
        const QString compiler = value.toString();
        if (compiler == QLatin1String("project"))
            options.compiler = FolderOptions::Compiler::Project;
        else if (compiler == QLatin1String("default"))
            options.compiler = FolderOptions::Compiler::Default;
        else
            read.refused.append(QStringLiteral("“compiler” may be \"project\" or \"default\": a project file "
                                               "cannot choose a program; choose one in Folder Options"));
    }
    readBool(object, removeOutputsKey, read.refused, [&](bool on) { options.removeOutputs = on; });
    // Unknown keys are kept with their values, so that saving the options does not delete them
    // from the file, and are also listed by name. The comparison minds case: "Bare" is unknown.
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (!knownKeys.contains(it.key())) {
            options.unknown.insert(it.key(), it.value());
            read.unknownKeys.append(it.key());
        }
    }
    return read;
}

FolderOptionsFile::Read FolderOptionsFile::read(const QByteArray &folder)
{
    QFile file(QFile::decodeName(folder + '/' + QFile::encodeName(fileName)));
    // A missing file is normal and gives an untouched Read. One that exists but cannot be opened
    // is marked present and carries a problem, so the two can be told apart.
    if (!file.exists())
        return {};
    if (!file.open(QIODevice::ReadOnly)) {
        Read read;
        read.present = true;
        read.problem = QStringLiteral("%1 could not be read: %2").arg(fileName, file.errorString());
        return read;
    }
    return parse(file.readAll());
}

// Known keys are written only where they differ from the defaults, so parse of the result must
// start from the same defaults to give the options back.
QByteArray FolderOptionsFile::serialize(const FolderOptions &options)
{
    const FolderOptions defaults;
    // The unknown keys first, so that a known key always says what this
    // version means by it.
    QJsonObject object = options.unknown;
    if (!options.output.empty()) {
        QJsonObject mapping;
        // An empty folder is written as ".", which insideFolder turns back into the empty string.
        for (const OutputMapping &entry : options.output)
            mapping.insert(entry.source.isEmpty() ? QStringLiteral(".") : entry.source,
                           entry.output.isEmpty() ? QStringLiteral(".") : entry.output);
        object.insert(outputKey, mapping);
    }
    if (options.sourceMaps == FolderOptions::SourceMaps::File)
        object.insert(sourceMapsKey, QStringLiteral("file"));
    else if (options.sourceMaps == FolderOptions::SourceMaps::Inline)
        object.insert(sourceMapsKey, QStringLiteral("inline"));
    // Written whenever it is set, false included, since unset and false are not the same.
    if (options.bare)
        object.insert(bareKey, *options.bare);
    if (options.header != defaults.header)
        object.insert(headerKey, options.header);
    if (options.literate != defaults.literate)
        object.insert(literateKey, options.literate);
    // A list emptied on purpose differs from the default and is written as [], which readSkip
    // takes as skipping nothing.
    if (options.skip != defaults.skip) {
        QJsonArray patterns;
        for (const std::string &pattern : options.skip)
            patterns.append(QString::fromStdString(pattern));
        object.insert(skipKey, patterns);
    }
    if (options.gitignore != defaults.gitignore)
        object.insert(gitignoreKey, options.gitignore);
    if (options.compiler == FolderOptions::Compiler::Default)
        object.insert(compilerKey, QStringLiteral("default"));
    if (options.removeOutputs != defaults.removeOutputs)
        object.insert(removeOutputsKey, options.removeOutputs);
    QByteArray text = QJsonDocument(object).toJson(QJsonDocument::Indented);
    if (!text.endsWith('\n'))
        text.append('\n');
    return text;
}

// Gives none on success and the message to show on failure.
std::optional<QString> FolderOptionsFile::write(const QByteArray &folder, const FolderOptions &options)
{
    // A teammate's editor or Torvane's own scan may read the file at any
    // moment: it must never find half of it.
    QSaveFile file(QFile::decodeName(folder + '/' + QFile::encodeName(fileName)));
    if (!file.open(QIODevice::WriteOnly))
        return QStringLiteral("%1 could not be written: %2").arg(fileName, file.errorString());
    const QByteArray text = serialize(options);
    // QSaveFile writes to a temporary file and puts it in place on commit. After a short write
    // commit is not reached, and the file that was there stays as it was.
    if (file.write(text) != text.size() || !file.commit())
        return QStringLiteral("%1 could not be written: %2").arg(fileName, file.errorString());
    return std::nullopt;
}

namespace {

// The choices are one JSON object stored as text, from folder to script. Text that does not parse
// gives an empty object, the same as no choices.
QJsonObject chosenCompilers(const UserDefaults &defaults)
{
    const std::optional<QString> text = defaults.stringForKey(DefaultsKey::folderCompilers);
    if (!text)
        return {};
    return QJsonDocument::fromJson(text->toUtf8()).object();
}

} // namespace

std::optional<QString> ChosenCompilers::forFolder(const UserDefaults &defaults, const QString &folder)
{
    // A folder without an entry, an entry that is not text and an empty one all become an empty
    // string, hence none. The folder must be spelt as it was when stored, because the key is
    // compared as plain text.
    const QString script = chosenCompilers(defaults).value(folder).toString();
    if (script.isEmpty())
        return std::nullopt;
    return script;
}

void ChosenCompilers::setForFolder(UserDefaults &defaults, const QString &folder, const QString &script)
{
    // The whole object is read, changed and stored again, which keeps the other folders' choices.
    QJsonObject chosen = chosenCompilers(defaults);
    if (script.isEmpty())
        chosen.remove(folder);
    else
        chosen.insert(folder, script);
    // Once the last choice is gone the setting itself is removed, rather than left holding "{}".
    if (chosen.isEmpty())
        defaults.removeObjectForKey(DefaultsKey::folderCompilers);
    else
        defaults.setString(DefaultsKey::folderCompilers,
                           QString::fromUtf8(QJsonDocument(chosen).toJson(QJsonDocument::Compact)));
}
