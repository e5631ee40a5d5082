#pragma once

class Beeper;
class ConsoleLog;
class DesktopNotifier;
class FileSystem;
class FolderCompilers;
class ImageLibrary;
class ProblemReporter;
class ProcessRunner;
class ReportSink;
class UserDefaults;

// The platform parts a record or the controller works through. The app fills it
// with the real implementations; tests put fakes in where a real part cannot
// produce the case. Nothing here is owned. Every member is set and outlives the
// records and the controller that hold a copy: whoever builds one of those
// calls requireComplete, and nobody checks a member again.
struct Services {
    UserDefaults *defaults = nullptr;
    ProcessRunner *processes = nullptr;
    FileSystem *files = nullptr;
    ImageLibrary *images = nullptr;
    DesktopNotifier *notifier = nullptr;
    ConsoleLog *console = nullptr;
    Beeper *beeper = nullptr;
    ProblemReporter *reporter = nullptr;
    // Where every compile's report and the log's other lines go.
    ReportSink *reports = nullptr;
    // Which compiler each folder runs. The one member that may be left unset:
    // then every folder runs the one Preferences name, as a part that never
    // compiles a real project (a fake, a benchmark) wants.
    FolderCompilers *compilers = nullptr;

    bool isComplete() const
    {
        return defaults && processes && files && images && notifier && console && beeper && reporter &&
               reports;
    }
};

// Ends the process with a message naming the caller when a member is missing:
// a wiring mistake, found at the first start rather than at the first save.
void requireComplete(const Services &services, const char *user);
