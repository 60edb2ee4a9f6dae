#pragma once

// The meeting applications the detector knows, by the binary name a client
// reports (application.process.binary), lower-cased. Browsers are in it
// because web meetings run inside one.

#include <optional>
#include <string_view>

namespace quorvel {

// The display name ("Zoom", "Google Chrome") for a binary name, compared
// case-insensitively; nullopt for anything else.
std::optional<std::string_view> meeting_app_name(std::string_view binary);

}  // namespace quorvel
