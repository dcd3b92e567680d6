#pragma once

class QApplication;

// Application-wide set-up shared by the program and its tests: title,
// resources, fonts, signals the recorder must survive.
void initializeApplication();
