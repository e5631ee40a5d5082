/*
 * Finds the CoffeeScript package in a folder's node_modules and hands out its script only once the
 * user has allowed that folder. ownCompiler looks the package up on each call; for a folder not
 * yet allowed it puts the question once and returns none, and answer stores a yes in the settings,
 * where the next ownCompiler call finds it. Which folders were asked about, declined or announced
 * is kept in memory for the session. describe tests the same conditions but neither asks nor logs.
 */
#include "compile/ProjectCompiler.h"

#include "platform/files/NativePath.h"
#include "platform/report/Report.h"
#include "platform/store/DefaultsKey.h"
#include "platform/store/UserDefaults.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// A package.json is a few kilobytes; one larger than this is no package's.
constexpr qint64 largestPackageFile = 1 << 20;

// This is also the search order: inFolder tries coffeescript first when a folder holds both.
const QString packageNames[] = {QStringLiteral("coffeescript"), QStringLiteral("coffee-script")};

bool isRegularFile(const QByteArray &path)
{
    struct stat info {};
    // stat follows links, so a link to a regular file counts as one.
    return ::stat(path.constData(), &info) == 0 && S_ISREG(info.st_mode);
}

// The name and version a package folder's package.json gives; none when it
// is not one of the compiler's packages.
std::optional<ProjectCompiler::Package> readPackage(const QByteArray &packageFolder, const QByteArray &script)
{
    QFile file(QString::fromLocal8Bit(packageFolder + "/package.json"));
    if (!file.open(QIODevice::ReadOnly) || file.size() > largestPackageFile)
        return std::nullopt;
    // Text that is not a JSON object gives an empty one here, whose empty name matches neither
    // package. The read has the same limit, so a file that grows after the size check is not read
    // beyond it.
    const QJsonObject object = QJsonDocument::fromJson(file.read(largestPackageFile)).object();
    const QString name = object.value(QLatin1String("name")).toString();
    if (!std::any_of(std::begin(packageNames), std::end(packageNames),
                     [&name](const QString &known) { return known == name; }))
        return std::nullopt;
    return ProjectCompiler::Package{script, name, object.value(QLatin1String("version")).toString()};
}

QByteArray chooseWorkingFolder()
{
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    if (runtime.startsWith('/')) {
        // The result of mkdir is not looked at: it fails when the folder is left from an earlier
        // run, and the checks below judge whatever is there.
        const QByteArray folder = runtime + "/torvane-compiles";
        ::mkdir(folder.constData(), 0700);
        // Ours alone, so no one else can put a compiler in it.
        struct stat info {};
        struct stat inside {};
        // lstat does not follow a link, so a link under this name fails S_ISDIR. Mode 0700 & 077
        // is 0 and passes; 0750 & 077 is 050 and does not. Only ENOENT shows that node_modules is
        // absent; another error leaves it open, and "/" is used.
        if (::lstat(folder.constData(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::getuid() &&
            (info.st_mode & 077) == 0 && ::lstat((folder + "/node_modules").constData(), &inside) != 0 &&
            errno == ENOENT)
            return folder;
    }
    return "/";
}

} // namespace

ProjectCompiler::ProjectCompiler(UserDefaults &defaults, ReportSink &log) : defaults_(defaults), log_(log)
{
}

std::optional<ProjectCompiler::Package> ProjectCompiler::inFolder(const QByteArray &folder)
{
    for (const QString &name : packageNames) {
        const QByteArray package = folder + "/node_modules/" + name.toLatin1();
        const QByteArray script = package + "/bin/coffee";
        if (!isRegularFile(script))
            continue;
        // The package.json must give the same name as its folder; otherwise the search goes on to
        // the next name.
        if (std::optional<Package> found = readPackage(package, script); found && found->name == name)
            return found;
    }
    return std::nullopt;
}

std::optional<ProjectCompiler::Package> ProjectCompiler::ofScript(const QByteArray &script)
{
    char resolved[PATH_MAX];
    // A command is often a link into its package, so the link is resolved before the path is
    // tested for its ending.
    if (script.isEmpty() || !::realpath(script.constData(), resolved) || !isRegularFile(resolved))
        return std::nullopt;
    const QByteArray path(resolved);
    if (!path.endsWith("/bin/coffee"))
        return std::nullopt;
    // sizeof counts the closing NUL: 12 - 1 chops the 11 characters of "/bin/coffee" and leaves
    // the package folder. The result carries script as it was given, not the resolved path.
    return readPackage(path.chopped(int(sizeof "/bin/coffee") - 1), script);
}

QString ProjectCompiler::shown(const Package &package)
{
    return package.version.isEmpty() ? QStringLiteral("CoffeeScript of an unknown version")
                                     : QStringLiteral("CoffeeScript %1").arg(package.version);
}

QByteArray ProjectCompiler::workingFolder()
{
    // Chosen at the first call and kept for the life of the process.
    static const QByteArray folder = chooseWorkingFolder();
    return folder;
}

bool ProjectCompiler::isTrusted(const QString &folder) const
{
    // The entry is the folder's path, not the package or its version, so an upgraded compiler in
    // the same folder does not bring the question again.
    return defaults_.objectForKey(DefaultsKey::trustedProjectCompilers).toStringList().contains(folder);
}

std::optional<QByteArray> ProjectCompiler::ownCompiler(const QString &folder)
{
    const std::optional<Package> own = inFolder(NativePath::toBytes(folder));
    // Node reads its arguments as UTF-8: a compiler below a folder whose
    // name is not could not be named to it.
    if (!own || !NativePath::isUtf8(own->script))
        return std::nullopt;
    if (isTrusted(folder)) {
        if (!announced_.contains(folder)) {
            announced_.insert(folder);
            log_.log(QStringLiteral("%1 is compiled with its own compiler, %2 (node_modules/%3).\n")
                         .arg(NativePath::readable(folder), shown(*own), own->name));
        }
        return own->script;
    }
    // Without a question object the folder is not marked, so it can still be asked about once one
    // is set. The mark comes before the call, so that a nested ownCompiler call does not ask
    // twice.
    if (question_ && !asked_.contains(folder)) {
        asked_.insert(folder);
        question_->askToRunOwnCompiler(folder, own->name, own->version);
    }
    // Even a yes given during the question counts only from the next call.
    return std::nullopt;
}

QString ProjectCompiler::describe(const QString &folder) const
{
    const std::optional<Package> own = inFolder(NativePath::toBytes(folder));
    if (own && NativePath::isUtf8(own->script) && isTrusted(folder))
        return QStringLiteral("%1 (the project's)").arg(shown(*own));
    const std::optional<QString> coffee = defaults_.stringForKey(DefaultsKey::coffee);
    QString used;
    if (!coffee || coffee->isEmpty())
        used = QStringLiteral("No compiler: set it in Preferences");
    else if (const std::optional<Package> standard = ofScript(QFile::encodeName(*coffee)))
        used = shown(*standard);
    else
        used = QStringLiteral("%1, which does not look like the CoffeeScript compiler").arg(*coffee);
    if (!own)
        return used;
    const QString why = declined_.contains(folder)
                            ? QStringLiteral("you chose the default compiler for this session")
                            : QStringLiteral("it runs only once you allow it");
    return QStringLiteral("%1; the project's own %2 is not used: %3").arg(used, shown(*own), why);
}

void ProjectCompiler::answer(const QString &folder, bool mayRun)
{
    // Marked here as well, so an answer that came without a question keeps ownCompiler from asking
    // later in the session.
    asked_.insert(folder);
    if (!mayRun) {
        declined_.insert(folder);
        return;
    }
    declined_.remove(folder);
    QStringList trusted = defaults_.objectForKey(DefaultsKey::trustedProjectCompilers).toStringList();
    if (trusted.contains(folder))
        return;
    trusted.append(folder);
    defaults_.setObject(DefaultsKey::trustedProjectCompilers, QVariant(trusted));
}
