/*
 * Chooses the offscreen platform, if none is set, in platform_, which is built before application_
 * reads the variable.
 */
#include "BenchApplication.h"

namespace bench {

BenchApplication::OffscreenUnlessAsked::OffscreenUnlessAsked()
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
}

BenchApplication::BenchApplication(int &argc, char **argv) : application_(argc, argv)
{
}

} // namespace bench
