#pragma once

// The order the panel, the classic menu and the support report list
// connected clients in: the order they joined, so a row never moves when
// another device connects, whether anyone was looking or not. Socket numbers
// say nothing about who came first (Linux reuses the lowest free one at
// once), so the server's join count decides.

#include <vector>

#include "app/panel/PanelSource.hpp"

namespace lumenrail::ClientOrder {

// `clients` sorted by when they joined; equal counts keep the socket order.
std::vector<SessionClient> joined(std::vector<SessionClient> clients);

}  // namespace lumenrail::ClientOrder
