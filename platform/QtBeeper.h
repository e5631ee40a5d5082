#pragma once

#include "platform/Beeper.h"

// The desktop's beep, through the application object.
class QtBeeper : public Beeper {
public:
    void beep() override;
};
