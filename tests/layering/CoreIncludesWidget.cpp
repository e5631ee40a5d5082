// Must not compile: the core sees neither the widgets nor Qt Widgets.
#include "log/LogWindow.h"
