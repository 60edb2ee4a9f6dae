#include "soundserver/app_identity.hpp"

#include <charconv>

#include "soundserver/libpulse.hpp"

namespace quorvel::soundserver {

namespace {

std::string property(const Libpulse& pa, const pa_proplist* properties, const char* key) {
  const char* value = properties != nullptr ? pa.pa_proplist_gets(properties, key) : nullptr;
  return value != nullptr ? value : "";
}

std::uint32_t parse_pid(const std::string& text) {
  std::uint32_t pid = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), pid);
  return error == std::errc() && end == text.data() + text.size() ? pid : 0;
}

}  // namespace

AppIdentity AppIdentity::of(const Libpulse& pa, std::uint32_t client, const pa_proplist* properties) {
  AppIdentity identity;
  identity.client = client;
  identity.pid = parse_pid(property(pa, properties, PA_PROP_APPLICATION_PROCESS_ID));
  identity.binary = property(pa, properties, PA_PROP_APPLICATION_PROCESS_BINARY);
  identity.app_id = app_id_in(pa, properties);
  return identity;
}

std::string AppIdentity::app_id_in(const Libpulse& pa, const pa_proplist* properties) {
  // The server's own keys first: a client may set application.id to anything.
  for (const char* key : {"pipewire.access.portal.app_id", "pipewire.snap.id", PA_PROP_APPLICATION_ID}) {
    auto value = property(pa, properties, key);
    if (!value.empty()) return value;
  }
  return {};
}

bool AppIdentity::owns(const AppIdentity& other) const noexcept {
  if (client != kNoClient && client == other.client) return true;
  if (pid == 0 || pid != other.pid) return false;
  return (!binary.empty() && binary == other.binary) || (!app_id.empty() && app_id == other.app_id);
}

}  // namespace quorvel::soundserver
