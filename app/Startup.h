#pragma once

class QApplication;

// Keeps the command line as given, for the exam length; called before the
// application object is made, which removes Qt's own options from argv.
void rememberCommandLine(int argc, char *argv[]);

// Application-wide set-up shared by the program and its tests: title,
// resources, fonts, signals the recorder must survive.
void initializeApplication();
