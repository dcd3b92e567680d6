#pragma once

// Whether the collection's credentials may go where its target points: not
// over plain http to another machine unless the settings say the network is
// trusted, and a netrc file only when it is the owner's alone and holds an
// entry for the target's host. Plain functions on the calling thread; they
// read the netrc file but never quote anything from it.

#include "station/CollectionTarget.h"

#include <QString>
#include <optional>

namespace Delivery {

// Nothing when the target may be used with its credentials; otherwise one
// Chinese sentence saying why not (never a password, never a URL with "@").
std::optional<QString> credentialsProblem(const CollectionTarget &target);

// Why the netrc file cannot give a login for the host (missing, unreadable,
// readable by others, not in netrc form, no entry for the host), or nothing.
std::optional<QString> netrcProblem(const QString &path, const QString &host);

// True when a URL's host is this machine itself: plain http to it never
// crosses a network.
bool isLoopbackHost(const QString &host);

// True when the target brings a password along: its own or a netrc file's.
bool holdsSecret(const CollectionTarget &target);

// Keeps this process out of core dumps and away from other processes of the
// same user (no attaching, no reading its memory): for a process that holds
// a password. Call as soon as it is known that one is held.
void keepOutOfCoreDumps();

} // namespace Delivery
