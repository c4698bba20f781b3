#pragma once
// The status page's files, compiled in: the page works on a site without
// internet, and nothing it shows is fetched from anywhere but the driver.
#include <string_view>

namespace runtime::status {

extern const std::string_view kOverviewHtml;
extern const std::string_view kDeviceHtml;
extern const std::string_view kStyleCss;
extern const std::string_view kScriptJs;

}  // namespace runtime::status
