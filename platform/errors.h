#ifndef LM48560_PLATFORM_ERRORS_H
#define LM48560_PLATFORM_ERRORS_H

namespace platform {

// A clear text for a negative status of a platform call.
const char *describe(int status);

}  // namespace platform

#endif
