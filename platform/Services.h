#pragma once

class Beeper;
class ConsoleLog;
class DesktopNotifier;
class FileSystem;
class ImageLibrary;
class ProcessRunner;
class UserDefaults;

// The platform parts a record or the controller works through. The app fills it
// with the real implementations; tests put fakes in where a real part cannot
// produce the case. Nothing here is owned.
struct Services {
    UserDefaults *defaults = nullptr;
    ProcessRunner *processes = nullptr;
    FileSystem *files = nullptr;
    ImageLibrary *images = nullptr;
    DesktopNotifier *notifier = nullptr;
    ConsoleLog *console = nullptr;
    Beeper *beeper = nullptr;
};
