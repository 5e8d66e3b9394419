// The VirtualBox release the stand-in presents itself as. The fault rule
// "version text=..." replaces the answer of --version, not these values.
#ifndef STANDINS_VBOXMANAGE_VERSION_H
#define STANDINS_VBOXMANAGE_VERSION_H

#define STANDIN_VERSION "7.0.20"
#define STANDIN_REVISION "163906"

#endif
