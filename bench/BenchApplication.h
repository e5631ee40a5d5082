#pragma once

#include "log/LogWindow.h"

#include <QApplication>

namespace bench {

// What every figure program runs inside: the application object, on the
// offscreen platform unless another is asked for, and a log window that the
// reports reach, as in the application.
class BenchApplication {
public:
    BenchApplication(int &argc, char **argv);

private:
    struct OffscreenUnlessAsked {
        OffscreenUnlessAsked();
    } platform_;
    QApplication application_;
    LogWindow logWindow_;
};

} // namespace bench
