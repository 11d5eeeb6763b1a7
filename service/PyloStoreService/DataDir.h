#pragma once

#include "PyloStoreService/ServiceContext.h"

#include <optional>
#include <string>

namespace zentorq::storeservice {

// Makes the data directory's folders (objects/, sha256/, tmp/, quarantine/) and sets them
// in c, takes the directory's lock into *lockFd and sweeps tmp/; the reason otherwise.
// The lock is an flock of DIR/lock, which holds its holder's pid for a refusal to name:
// one instance per data directory, as another's sweep of tmp/ would take this one's
// uploads under way. The kernel drops it with its holder.
std::optional<std::string> PrepareDataDir(ServiceContext& c, int* lockFd);

} // namespace zentorq::storeservice
