#include "platform/globals.h"

#include "platform/settings.h"

// GetSettings() is a function-local static, so reading it during static
// initialisation is safe; main sets MyModule again at start-up.
std::atomic<int> MyModule{GetSettings().module_number};
std::atomic<int> ShuttingDown{0};
std::atomic<int> StartupPager{0};
