#pragma once

#include <QString>

#include <optional>

// Torvane's entry in the user's autostart folder ($XDG_CONFIG_HOME/autostart,
// ~/.config/autostart where that is unset), which a freedesktop session reads
// at login to start what it lists.
class AutostartEntry {
public:
    static QString path();
    // The entry is there and not hidden.
    static bool isEnabled();
    // Writes the entry (starting the program that runs now) or removes it;
    // the reason in words when that could not be done.
    static std::optional<QString> setEnabled(bool on);
};
