#pragma once

#include <QString>
#include <functional>

namespace Platform {

// Opens a file with the desktop's default handler. Returns whether the request
// could be handed on.
bool shellOpen(const QString &path);
// Tests: receive open requests instead of launching anything.
void setShellOpenHook(std::function<bool(const QString &path)> hook);

// Creates a folder and any missing parents. True when it exists afterwards;
// otherwise the system's reason goes to *reason.
bool forceDirectories(const QString &path, QString *reason = nullptr);
// Copies a file, replacing an existing target only once the copy is complete.
// True on success; otherwise the system's reason goes to *reason.
bool copyFile(const QString &from, const QString &to, QString *reason = nullptr);

// The folder of the running executable, with its trailing separator.
QString programFolder();
// Tests: pretend the executable lives in another folder.
void setProgramFolder(const QString &folderWithSeparator);

} // namespace Platform
