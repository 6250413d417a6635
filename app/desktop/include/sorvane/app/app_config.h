// The desktop application's compiled-in configuration: product name, version,
// application id, the window's geometry, the origin the window serves the
// interface from, and the content-security policy every page runs under.
//
// Thread-safety: constants and pure functions.
#pragma once

#include <string>
#include <string_view>

#ifndef SORVANE_APP_ID
#define SORVANE_APP_ID "app.sorvane.desktop"
#endif

namespace sorvane::app {

inline constexpr std::string_view kProductName = "Sorvane";
inline constexpr std::string_view kVersion = "0.1.0";
inline constexpr std::string_view kPlatform = "linux";
// Names the per-user data folder ($XDG_DATA_HOME/<app id>) and the secret store.
inline constexpr std::string_view kAppId = SORVANE_APP_ID;

inline constexpr int kWindowWidth = 1100;
inline constexpr int kWindowHeight = 800;
inline constexpr int kWindowMinWidth = 600;
inline constexpr int kWindowMinHeight = 600;
inline constexpr std::string_view kWindowLabel = "main";

// The window serves the interface from its own URI scheme; every page and
// every command call lives under this one origin.
inline constexpr std::string_view kUriScheme = "sorvane";
inline constexpr std::string_view kOrigin = "sorvane://app";
inline constexpr std::string_view kStartPage = "sorvane://app/index.html";
// Commands are POSTed to kIpcPrefix + <command name>.
inline constexpr std::string_view kIpcPrefix = "/ipc/";

// The failure dialog's fixed lead; the error text follows after a blank line.
inline constexpr std::string_view kCouldNotStartText = "Sorvane could not start.";
// What the process prints when the window shell itself cannot be built.
inline constexpr std::string_view kShellFailedText = "failed to start Sorvane desktop";

// The content-security policy for pages served from `origin` (scheme, host and
// port, no trailing "/"): the page's own content only, inline styles, images
// from itself and data: URLs (previews arrive as JPEG data URLs), and
// connections to the command endpoint `origin` + kIpcPrefix and nowhere else.
std::string content_security_policy(std::string_view origin);

// "<message>" for the start-up failure dialog: kCouldNotStartText, two line
// feeds, the error text.
std::string startup_failure_message(std::string_view error_text);

}  // namespace sorvane::app
