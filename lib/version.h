// Version of the QUERN runtime and shared library this tree builds.
//
// The runtime announces it to the client and the crash report prints it;
// the three numbers are kept apart because the init data file and the
// client's messages carry them as separate fields.
#ifndef QUERN_LIB_VERSION_H
#define QUERN_LIB_VERSION_H

#define QUERN_MAJOR_VERSION 7
#define QUERN_MINOR_VERSION 5
#define QUERN_RELEASE 0
#define QUERN_VERSION_STRING "7.5.0"

// The version as "7.5.0"; a static string, callable from any thread.
const char* quern_version_string();

#endif
