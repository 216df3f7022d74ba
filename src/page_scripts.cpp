// The texts of the page-hook calls the controller runs.
#include "page_scripts.h"

namespace trovela {

std::string logo_script(const std::string& data_uri) {
  return "window.setLogo && window.setLogo('" + data_uri + "')";
}

std::string setup_update_script(const SetupState& state) {
  return "window.onSetupUpdate && window.onSetupUpdate(" + to_json_text(state) + ")";
}

std::string status_script(const std::string& status) {
  return "window.updateStatus && window.updateStatus('" + status + "')";
}

std::string retry_script(long long milliseconds) {
  return "window.onRetryScheduled && window.onRetryScheduled(" + std::to_string(milliseconds) + ")";
}

std::string theme_change_script(const std::string& theme) {
  return "window.onThemeChange && window.onThemeChange('" + theme + "')";
}

std::string theme_attribute_script(const std::string& theme) {
  return "document.documentElement.setAttribute('data-theme', '" + theme + "')";
}

}  // namespace trovela
