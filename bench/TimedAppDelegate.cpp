/*
 * Reports each folder event to a set observer, then hands it to the base class.
 */
#include "TimedAppDelegate.h"

#include "Harness.h"

void TimedAppDelegate::handleFolderEvent(FolderEventSource *source, const QString &path)
{
    if (observer_)
        observer_(path, bench::nowMs());
    TorvaneAppDelegate::handleFolderEvent(source, path);
}
