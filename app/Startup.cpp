#include "app/Startup.h"

#include "app/ExamDuration.h"
#include "platform/Application.h"

#include <QString>
#include <QStringList>
#include <csignal>

static void initResources()
{
    Q_INIT_RESOURCE(resources);
}

void rememberCommandLine(int argc, char *argv[])
{
    QStringList arguments;
    // Decoded as Qt decodes its own list, so both read the same text.
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    setProgramArguments(arguments);
}

void initializeApplication()
{
    initResources();
    // A write past the file-size limit must come back as a failed write that
    // the recorder can report, not end the process with the recording in it.
    std::signal(SIGXFSZ, SIG_IGN);
    Platform::Application::setTitle(QStringLiteral("口语录音考试程序"));
}
