/*
 * Returns the clients sorted by ascending join count, with equal counts ordered by ascending
 * socket number.
 */
#include "app/panel/ClientOrder.hpp"

#include <algorithm>

namespace lumenrail::ClientOrder {

std::vector<SessionClient> joined(std::vector<SessionClient> clients) {
  std::stable_sort(clients.begin(), clients.end(), [](const SessionClient& a, const SessionClient& b) {
    return a.joined != b.joined ? a.joined < b.joined : a.fd < b.fd;
  });
  return clients;
}

}  // namespace lumenrail::ClientOrder
