// Soft-link files: a slot-directory file whose first line is
// <soft_link>path</soft_link> stands for the file at that path, and
// quern_resolve_filename turns such a logical name into the physical path.
//
// Only the file's first line is read; a symbolic link or anything that is
// not a regular file at the name is taken as it is. No state is kept: any
// thread may call these on its own buffers.
#ifndef QUERN_LIB_SOFT_LINK_H
#define QUERN_LIB_SOFT_LINK_H

#include <string>

// Physical path of a logical file name: the name itself, unless it is a
// regular file whose first line holds <soft_link>, in which case the tag's
// text (trimmed, entities decoded). At most len-1 characters. ERR_NULL for
// a null name; otherwise 0.
int quern_resolve_filename(const char* virtual_name, char* physical_name, int len);
int quern_resolve_filename_s(const char* virtual_name, std::string& physical_name);

#endif
