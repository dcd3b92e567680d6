#pragma once

class QWidget;

// For measuring and checking start-up from outside: with the environment
// variable OER_EXIT_WHEN_LOGIN_SHOWN set, the program prints "duration
// <minutes> <display>" and "shown" when the login dialog first appears, and
// ends there. Without it, nothing happens.
void installStartupProbe(QWidget *loginDialog);

// For measuring the window's thread from outside: with OER_STALL_LOG naming a
// file, a 10-ms timer runs on the GUI thread and once a second a line
// "<ms since the epoch>\t<the most it came late in that second, ms>" is
// appended to the file. Without it, nothing happens.
void installStallProbe();
