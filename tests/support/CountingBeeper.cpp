/*
 * Each beep() call adds one to a public counter, silently.
 */
#include "support/CountingBeeper.h"

void CountingBeeper::beep()
{
    ++beeps;
}
