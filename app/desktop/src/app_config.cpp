/*
 * Builds the page's content-security policy, which lets connections go only to the given origin
 * followed by kIpcPrefix, and the text shown when start-up fails.
 */
#include "sorvane/app/app_config.h"

namespace sorvane::app {

std::string content_security_policy(std::string_view origin) {
  std::string csp = "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src ";
  csp += origin;
  csp += kIpcPrefix;
  return csp;
}

std::string startup_failure_message(std::string_view error_text) {
  std::string message(kCouldNotStartText);
  message += "\n\n";
  message += error_text;
  return message;
}

}  // namespace sorvane::app
