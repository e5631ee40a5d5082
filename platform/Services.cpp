/*
 * Aborts through qFatal unless isComplete holds, naming the caller in the message.
 */
#include "platform/Services.h"

#include <QtGlobal>

void requireComplete(const Services &services, const char *user)
{
    if (!services.isComplete())
        qFatal("%s was given services with a part missing", user);
}
