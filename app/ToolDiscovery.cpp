/*
 * Gives the settings a path for each tool they lack, searching PATH for a program named like the
 * settings key. A hit is stored at once; a miss stores nothing, so a later call searches again.
 * Hits and misses are gathered first, then logged together as one line.
 */
#include "app/ToolDiscovery.h"

#include "platform/report/Report.h"
#include "platform/store/DefaultsKey.h"
#include "platform/store/UserDefaults.h"

#include <QStandardPaths>
#include <QStringList>

QString ToolDiscovery::onPath(const QString &program)
{
    return QStandardPaths::findExecutable(program);
}

void ToolDiscovery::fillFromPath(UserDefaults &defaults, ReportSink &log)
{
    struct Tool {
        const QString &key;
        const char *what;
    };
    QStringList found;
    QStringList missing;
    for (const Tool &tool : {Tool{DefaultsKey::node, "the Node executable"},
                             Tool{DefaultsKey::coffee, "the CoffeeScript compiler"}}) {
        const std::optional<QString> value = defaults.stringForKey(tool.key);
        // An empty value counts as unset; any other is kept as it is.
        if (value && !value->isEmpty())
            continue;
        const QString path = onPath(tool.key);
        if (path.isEmpty()) {
            missing.append(QStringLiteral("%1 (a program named %2)").arg(QLatin1String(tool.what), tool.key));
            continue;
        }
        defaults.setString(tool.key, path);
        found.append(QStringLiteral("%1 %2").arg(QLatin1String(tool.what), path));
    }
    // Both lists are empty only when both tools already had values.
    if (found.isEmpty() && missing.isEmpty())
        return;
    QStringList sentences;
    if (!found.isEmpty())
        sentences.append(QStringLiteral("Found on PATH: %1.").arg(found.join(QStringLiteral(", "))));
    if (!missing.isEmpty())
        sentences.append(QStringLiteral("Not on PATH: %1.").arg(missing.join(QStringLiteral(", "))));
    // Misses count too: one found and one missing make 2, hence "them".
    sentences.append(found.size() + missing.size() == 1 ? QStringLiteral("Preferences can change it.")
                                                        : QStringLiteral("Preferences can change them."));
    log.log(sentences.join(QLatin1Char(' ')) + QLatin1Char('\n'));
}
