#pragma once

#include <QString>
#include <functional>

namespace Platform {

// Opens a file with the desktop's default handler. Returns whether the request
// could be handed on.
bool shellOpen(const QString &path);
// Tests: receive open requests instead of launching anything.
void setShellOpenHook(std::function<bool(const QString &path)> hook);

// Creates a folder and any missing parents. True when it exists afterwards.
bool forceDirectories(const QString &path);
// Copies a file, replacing an existing target. True on success.
bool copyFile(const QString &from, const QString &to);

// The folder of the running executable, with its trailing separator.
QString programFolder();
// Tests: pretend the executable lives in another folder.
void setProgramFolder(const QString &folderWithSeparator);

} // namespace Platform
