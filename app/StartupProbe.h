#pragma once

class QWidget;

// For measuring and checking start-up from outside: with the environment
// variable OER_EXIT_WHEN_LOGIN_SHOWN set, the program prints "duration
// <minutes> <display>" and "shown" when the login dialog first appears, and
// ends there. Without it, nothing happens.
void installStartupProbe(QWidget *loginDialog);
