#include "app/Startup.h"

#include "platform/Application.h"

#include <QString>
#include <csignal>

static void initResources()
{
    Q_INIT_RESOURCE(resources);
}

void initializeApplication()
{
    initResources();
    // A write past the file-size limit must come back as a failed write that
    // the recorder can report, not end the process with the recording in it.
    std::signal(SIGXFSZ, SIG_IGN);
    Platform::Application::setTitle(QStringLiteral("口语录音考试程序"));
}
