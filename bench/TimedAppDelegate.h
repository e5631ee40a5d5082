#pragma once

#include "app/TorvaneAppDelegate.h"

#include <functional>

// The application's controller, with a stop watch at the door of every change
// event: the time a delivery starts is taken before any work of the
// controller's own, so what it measures ends where the event source hands over.
class TimedAppDelegate : public TorvaneAppDelegate {
public:
    using TorvaneAppDelegate::TorvaneAppDelegate;
    // Runs at the start of each delivery, with the path and the monotonic
    // time in milliseconds.
    using Observer = std::function<void(const QString &path, double atMs)>;

    void setObserver(Observer observer) { observer_ = std::move(observer); }
    void handleFolderEvent(FolderEventSource *source, const QString &path) override;

private:
    Observer observer_;
};
