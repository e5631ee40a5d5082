/*
 * Turns a failure to get an inotify watch or instance into words for the user. A Kind, which
 * ofFailedOpen derives from an errno, picks a row of the table; settingOf reads that row's two
 * sysctl values from /proc/sys and keeps the one in force. notice then puts the value, the
 * setting's name, a suggested command and the polling interval into the row's texts. Nothing is
 * cached, so each call of settingOf reads the current values.
 */
#include "platform/watch/InotifyLimit.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

namespace {

// A sysctl's file is its name under /proc/sys with slashes for dots.
struct LimitRow {
    const char *machineSetting;   // nullptr: no setting holds this limit
    const char *namespaceSetting; // the per-user-namespace one
    long long suggestedFloor;
    const char *pollReason;
    // {value}, {setting}, {every} and {command} are filled in.
    const char *text;
    const char *summary;
};

// Indexed by InotifyLimit::Kind.
constexpr LimitRow rows[] = {
    {"fs.inotify.max_user_watches", "user.max_inotify_watches", 524288, "inotify watch limit",
     "Some folders cannot be watched for changes: the system allows {value} inotify watches per user "
     "({setting}) and all of them are in use. The folders beyond the limit are checked {every} instead. "
     "To raise the limit, run: {command}",
     "inotify watch limit reached ({setting} = {value}, raise it with: {command})"},
    {"fs.inotify.max_user_instances", "user.max_inotify_instances", 1024, "inotify instance limit",
     "Folders cannot be watched for changes: the system allows {value} inotify instances per user "
     "({setting}) and all of them are in use. The listed folders are checked {every} instead. To raise "
     "the limit, run: {command}",
     "inotify instance limit reached ({setting} = {value}, raise it with: {command})"},
    {nullptr, nullptr, 0, "no inotify instance",
     "Folders cannot be watched for changes: no file descriptor is left for an inotify instance. The "
     "listed folders are checked {every} instead. Close other programs, or raise the open-files limit "
     "(ulimit -n) before starting, to get instant updates back.",
     "no file descriptor left for inotify (raise ulimit -n)"},
};

// The enumerator's number is the row index, so a new Kind needs its row at the same position.
const LimitRow &rowOf(InotifyLimit::Kind kind)
{
    return rows[static_cast<std::size_t>(kind)];
}

// Returns -1 both for a file that cannot be opened and for text that is not a number.
// "user.max_inotify_watches" is read from /proc/sys/user/max_inotify_watches.
long long readSetting(const char *name)
{
    QString path = QStringLiteral("/proc/sys/") + QLatin1String(name);
    path.replace(QLatin1Char('.'), QLatin1Char('/'));
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    bool ok = false;
    const long long value = file.readAll().trimmed().toLongLong(&ok);
    return ok ? value : -1;
}

} // namespace

InotifyLimit::Setting InotifyLimit::settingOf(Kind kind)
{
    const LimitRow &row = rowOf(kind);
    if (!row.machineSetting)
        return {};
    return chooseSetting(kind, readSetting(row.machineSetting), readSetting(row.namespaceSetting));
}

InotifyLimit::Setting InotifyLimit::chooseSetting(Kind kind, long long machineValue, long long namespaceValue)
{
    const LimitRow &row = rowOf(kind);
    if (!row.machineSetting)
        return {};
    // With 524288 for the machine and 65536 for the namespace, the namespace setting is named; on
    // equal values the machine's is. When neither can be read, the machine's name goes out with
    // -1.
    if (namespaceValue >= 0 && (machineValue < 0 || namespaceValue < machineValue))
        return {QString::fromLatin1(row.namespaceSetting), namespaceValue};
    return {QString::fromLatin1(row.machineSetting), machineValue};
}

long long InotifyLimit::suggestedValue(Kind kind, long long current)
{
    const long long floor = rowOf(kind).suggestedFloor;
    // For watches, 8192 gives the floor of 524288, 524288 gives 1048576, and an unreadable -1
    // gives the floor again.
    return std::max(floor, current > 0 ? current * 2 : floor);
}

InotifyLimit::Notice InotifyLimit::notice(Kind kind, const Setting &setting, int pollIntervalMs)
{
    const LimitRow &row = rowOf(kind);
    const QString value = QString::number(setting.value);
    // For Descriptors the name is empty and this command makes no sense, but that row's texts have
    // no {command} to put it in.
    const QString command =
        QStringLiteral("sudo sysctl %1=%2").arg(setting.name).arg(suggestedValue(kind, setting.value));
    // Dividing by a double keeps fractions: 2500 becomes "every 2.5 seconds".
    const QString every = QStringLiteral("every %1 seconds").arg(pollIntervalMs / 1000.0);
    const auto fill = [&](const char *words) {
        return QString::fromLatin1(words)
            .replace(QLatin1String("{value}"), value)
            .replace(QLatin1String("{setting}"), setting.name)
            .replace(QLatin1String("{every}"), every)
            .replace(QLatin1String("{command}"), command);
    };
    return {fill(row.text), fill(row.summary)};
}

InotifyLimit::Kind InotifyLimit::ofFailedOpen(int error)
{
    // ENFILE, a full system-wide file table, also lands here.
    if (error != EMFILE)
        return Kind::Descriptors;
    // EMFILE means either the per-user instance limit or this process's
    // descriptor limit; a spare descriptor tells them apart.
    const int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (probe < 0)
        return Kind::Descriptors;
    ::close(probe);
    return Kind::Instances;
}

QString InotifyLimit::pollReason(Kind kind)
{
    return QString::fromLatin1(rowOf(kind).pollReason);
}
