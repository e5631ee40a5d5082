#pragma once

#include <QStringList>

#include <functional>

// Keeps one Torvane per user session: a later launch hands what it was asked
// for to the one running and ends, rather than watching the same folders a
// second time and overwriting the other's stored list.
class SingleInstance {
public:
    enum class Claim {
        // This process is the session's instance.
        First,
        // Another instance runs and has been handed the folders.
        HandedOver,
        // Another instance runs, but nothing could be handed to it; error()
        // says why and what to do.
        NotReached,
    };
    // Called in the running instance for each later launch, with the folders
    // it names (absolute paths; none: only bring the window back).
    using Handler = std::function<void(const QStringList &folders)>;

    virtual ~SingleInstance() = default;

    // Becomes the session's instance, or hands folders to the one running.
    virtual Claim claim(const QStringList &folders) = 0;
    virtual void setHandler(Handler handler) = 0;
    // Sentences for the console about a claim that was NotReached.
    virtual QString error() const = 0;
};
