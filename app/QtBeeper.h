#pragma once

#include "platform/desktop/Beeper.h"

// The desktop's beep, through the application object.
class QtBeeper : public Beeper {
public:
    void beep() override;
};
