#pragma once

// Starting, ending and finding the capture program: its process and our end
// of its socket, apart from the stream that talks over it.

#include <QString>

#include <chrono>
#include <sys/types.h>

namespace Platform::CaptureHelper {

// How long a process told to end, or killed, is waited for.
inline constexpr std::chrono::seconds kExit{5};

struct Child
{
    pid_t pid = -1;
    int socket = -1;
};

// Starts the capture program with its end of a new socket as descriptor 3.
bool spawn(const QString &helper, Child &child, QString &reason);

QString exitText(int status);
// Waits for the process to end; its wait status.
int reap(pid_t pid);
// Waits a while for a process told to end (its socket closed), then ends it.
void endProcess(pid_t pid);

} // namespace Platform::CaptureHelper
