#pragma once

#include <QString>
#include <QStringList>

namespace Platform {

// Themes are style sheets carried as resources under ":/VCLSTYLE/". The first
// line of each names its theme: "/* Style: <name> */". GUI thread only.
class StyleManager
{
public:
    // Names of every theme found among the resources.
    static QStringList styleNames();
    // Applies the theme of that name to the application. When no theme has
    // that name: with showError the box "Style '<name>' not found" (one Close
    // button) is shown; the look stays as it is and false is returned.
    static bool trySetStyle(const QString &name, bool showError = true);
    static QString activeStyle();
};

} // namespace Platform
