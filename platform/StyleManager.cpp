/*
 * Finds the style sheets among the program's resources by the name in their first line, and
 * applies one to the whole application. Listing the names and switching both scan the resources
 * afresh, so the name last applied is the one thing kept between calls.
 */
#include "platform/StyleManager.h"

#include "platform/Application.h"

#include <QApplication>
#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>

namespace Platform {

namespace {

QString g_active;

struct FoundStyle
{
    QString name;
    QString path;
};

QList<FoundStyle> scanStyles()
{
    static const QRegularExpression header(QStringLiteral(R"(^\s*/\*\s*Style:\s*(.+?)\s*\*/)"));
    QList<FoundStyle> found;
    QDirIterator it(QStringLiteral(":/VCLSTYLE"), QDir::Files);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly))
            continue;
        const QString firstLine = QString::fromUtf8(f.readLine());
        const auto m = header.match(firstLine);
        if (m.hasMatch())
            found.append({m.captured(1), path});
    }
    return found;
}

} // namespace

QStringList StyleManager::styleNames()
{
    QStringList names;
    for (const FoundStyle &s : scanStyles())
        names << s.name;
    return names;
}

bool StyleManager::trySetStyle(const QString &name, bool showError)
{
    for (const FoundStyle &s : scanStyles()) {
        if (s.name.compare(name, Qt::CaseInsensitive) != 0)
            continue;
        QFile f(s.path);
        if (!f.open(QIODevice::ReadOnly))
            break;
        qApp->setStyleSheet(QString::fromUtf8(f.readAll()));
        // Keeps the file's own spelling: a request for "dark" that matches "Dark" makes
        // activeStyle return "Dark".
        g_active = s.name;
        return true;
    }
    if (showError)
        Application::showCloseError(QStringLiteral("Style '%1' not found").arg(name));
    return false;
}

QString StyleManager::activeStyle()
{
    return g_active;
}

} // namespace Platform
