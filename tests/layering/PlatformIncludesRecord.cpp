// Must not compile: the platform seams know no record of the layers above.
#include "compile/Watcher.h"
