// SPDX-License-Identifier: Apache-2.0
// Who a client on this machine is. TCP says nothing of the user at the
// other end (there is no SO_PEERCRED for it, as there is for a local
// socket: the kernel keeps no peer's credentials for an inet socket), but a
// connection made on this machine has both ends in this kernel, which lists
// the user that owns each socket (/proc/net/tcp, /proc/net/tcp6): a server
// that writes every partition serves only its own user and root, never any
// other user of the machine, which would otherwise get root's power over
// the disks from a port anyone may connect to.
#pragma once

#include <sys/socket.h>

#include <string>

namespace varnel::tool::fastboot {

// Why the client connected from `peer` to `local` (the server's end) is not
// to be served, or "" where it is. A client whose socket this kernel lists
// is this machine's, from whatever address it connected: served when the
// user that owns the socket is root or the server's own. One whose socket is
// not listed is from another machine (or another network namespace, which
// is one to the kernel) and is served, listening there being the user's
// choice, warned of; but one whose socket is gone before it could be told
// (closed, or reset) while its address is this machine's is refused.
std::string refusal_of_client(const sockaddr_storage &peer, const sockaddr_storage &local);

}  // namespace varnel::tool::fastboot
