/*
 * Puts a root's state into one phrase: events, with polled folders counted if there are some, or
 * polling with its reason; Missing and None both read "missing".
 */
#include "platform/watch/FolderEventSource.h"

QString WatchState::summary() const
{
    switch (mode) {
    case Mode::Events:
        return polledFolders > 0
                   ? QStringLiteral("events, %1 folders polled, %2").arg(polledFolders).arg(delay)
                   : QStringLiteral("events");
    case Mode::Polled:
        return QStringLiteral("polled: %1; %2").arg(why, delay);
    case Mode::Missing:
    case Mode::None:
        break;
    }
    return QStringLiteral("missing");
}
