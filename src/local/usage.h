#pragma once
// The help text of ravix-local, apart from the service so that the manual pages are written
// from it without linking the service.

namespace local {

extern const char* const usageText;

}  // namespace local
