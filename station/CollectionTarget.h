#pragma once

// Where a station delivers its recordings: a folder (a mounted network share)
// or a WebDAV URL, and the credentials for the latter. Read from the settings
// file's [collection] group; an empty target means no delivery.

#include <QString>

struct CollectionTarget
{
    QString target;    // a folder path, or an http:// or https:// URL
    QString user;      // WebDAV user; never logged or shown
    QString password;  // WebDAV password; never logged, shown or written to a manifest
    QString netrcPath; // a netrc file to take the credentials from instead
    // The settings say credentials may cross the network over plain http.
    bool plainHttpTrusted = false;

    bool isSet() const { return !target.trimmed().isEmpty(); }
};
