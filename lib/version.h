// Version of the QUERN runtime and shared library this tree builds.
//
// The crash report prints it, and the client stand-in writes it into the
// init data file, which carries the three numbers as separate fields.
// Constants only; any thread.
#ifndef QUERN_LIB_VERSION_H
#define QUERN_LIB_VERSION_H

#define QUERN_MAJOR_VERSION 7
#define QUERN_MINOR_VERSION 5
#define QUERN_RELEASE 0
#define QUERN_VERSION_STRING "7.5.0"

#endif
