#pragma once

#include "platform/desktop/Beeper.h"

// Counts beeps instead of sounding them.
class CountingBeeper : public Beeper {
public:
    void beep() override;

    int beeps = 0;
};
