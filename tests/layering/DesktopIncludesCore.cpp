// Must not compile: the desktop implementations see the platform layer only.
#include "report/LogSink.h"
