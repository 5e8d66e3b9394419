/*
 * Gives callers the version text as a pointer to static storage.
 */
#include "lib/version.h"

const char* quern_version_string() { return QUERN_VERSION_STRING; }
