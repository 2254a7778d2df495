// Outside Windows there are no per-user Internet Settings: the environment alone decides.
#include "http/proxy.hpp"

namespace keelpost::http::proxy {

std::optional<std::string> read_system_proxy_server() {
  return std::nullopt;
}

}  // namespace keelpost::http::proxy
