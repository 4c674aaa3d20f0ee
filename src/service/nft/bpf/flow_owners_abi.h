/* What the flow-recording programs and their reader share: the map's key and value. */
#ifndef HM_FLOW_OWNERS_ABI_H
#define HM_FLOW_OWNERS_ABI_H

#include <linux/types.h>

/* An outgoing flow as its first packet shows it, the local address left out: an unconnected
   datagram socket's is chosen only when the packet is routed. Ports in host order; the remote
   address in network order, an IPv4 one in its first 4 bytes. */
struct hm_flow_key {
  __u8 protocol;
  __u8 v6;
  __u16 local_port;
  __u16 remote_port;
  __u16 zero;
  __u8 remote[16];
};

/* Who opened the flow: the process (its thread-group id in the first pid namespace) and the
   executable it ran: its file system's device (kernel dev_t encoding) and inode, as the
   application marks key it, and what tells that file from a later one the inode number is
   reused for: the inode's generation and its change time (ns since the epoch). */
struct hm_flow_owner {
  __u32 tgid;
  __u32 exe_generation;
  __u64 exe_device;
  __u64 exe_inode;
  __u64 exe_change_time;
};

/* An executable file as the kernel knows it, as in hm_flow_owner: a deleted program's inode
   number given to a new file makes another key. */
struct hm_exe_file {
  __u64 device;
  __u64 inode;
  __u64 change_time;
  __u32 generation;
  __u32 zero;
};

/* The longest path the programs spell, and the most bytes one name is read with. */
#define HM_EXE_PATH_MAX 4096
#define HM_NAME_READ 256

/* The path of an executable, read from the kernel's names of its file and the folders above it
   up to the root of its process's mount tree: each name ended by a NUL, the file's own first,
   its folder's next, and so on up. Only a walk that reached the root is marked complete; one
   still being made, or given up (too long, too deep), is not. */
struct hm_exe_path {
  __u32 length; /* bytes of `names` used */
  __u32 complete;
  char names[HM_EXE_PATH_MAX + HM_NAME_READ];
};

/* Executables whose paths are kept at once; the least used go first. */
#define HM_MAX_EXE_PATHS 1024

/* Flows remembered at once; the oldest go first. Enough for the drops the log socket can hold
   while its reader is behind. */
#define HM_MAX_FLOWS 131072

#endif
