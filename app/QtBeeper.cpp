/*
 * Hands each beep straight to Qt and keeps no state.
 */
#include "app/QtBeeper.h"

#include <QApplication>

void QtBeeper::beep()
{
    QApplication::beep();
}
