#pragma once

// Which collection the roster reads and with whose credentials. The
// settings' user and password belong to the settings' own server: they go
// to a TARGET typed on the command line only when it is that server (same
// scheme, host and port); anything else gets a netrc file or nothing.

#include "station/CollectionTarget.h"

#include <QString>

namespace Roster {

struct TargetChoice
{
    QString argument;            // TARGET as typed
    CollectionTarget settings;   // the settings' [collection] group
    QString netrcOption;         // --netrc FILE, empty when not given
    bool networkTrusted = false; // the settings allow credentials over plain http
};

// The target to read, or false with *error (never quoting a TARGET that
// holds "@": it may hold a password). A relative folder is taken from
// workingFolder. *notice names credentials that will cross the network in
// plain http because the settings trust it.
bool chooseTarget(const TargetChoice &choice, const QString &workingFolder, CollectionTarget *chosen, QString *notice,
                  QString *error);

// TARGET quoted for a message, or a neutral word when it may hold a secret.
QString quotedTarget(const QString &target);

} // namespace Roster
