// The steps behind AppGroup, apart so that each can be checked on its own.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace fwk::paths {

// The first non-empty of: the FWK_APP_GROUP value, the build's default, what
// `bundle` returns (asked only when both are empty), "group.app.fwk".
std::string ResolveAppGroup(std::string_view env_value, std::string_view build_default,
                            const std::function<std::string()>& bundle);

// The FWKAppGroup value of an Info.plist in XML form: the text of the first
// <string> element that follows <key>FWKAppGroup</key>, white space between
// them allowed. Empty for binary lists and when the key is missing.
std::string PlistAppGroup(std::string_view plist);

// The FWKAppGroup value of the Info.plist in the directory above the
// executable's (X.app/Contents for X.app/Contents/MacOS/exe). A relative
// executable path is taken from `initial_cwd`; an empty one gives "".
std::string BundleAppGroup(std::string_view executable, std::string_view initial_cwd);

}  // namespace fwk::paths
