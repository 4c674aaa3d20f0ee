/* What the socket-marking programs and their loader share: the key of the map of marks. */
#ifndef HM_APP_MARKER_ABI_H
#define HM_APP_MARKER_ABI_H

#include <linux/types.h>

/* An executable as the kernel sees it: the device of its file system in the kernel's own
   encoding (major << 20 | minor, not the st_dev encoding) and its inode number. */
struct hm_exe_key {
  __u64 device;
  __u64 inode;
};

/* How many executables can carry a mark at once. */
#define HM_MAX_MARKED_EXECUTABLES 65536

#endif
