// The page's fixed parts. Private to report/.
#pragma once

namespace tessarin::report::detail {

extern const char *const page_style;
extern const char *const page_script;

}  // namespace tessarin::report::detail
