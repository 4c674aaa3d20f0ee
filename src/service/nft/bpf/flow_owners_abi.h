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
   executable it ran, as the application marks key it (kernel dev_t encoding, inode). */
struct hm_flow_owner {
  __u32 tgid;
  __u32 zero;
  __u64 exe_device;
  __u64 exe_inode;
};

/* Flows remembered at once; the oldest go first. Enough for the drops the log socket can hold
   while its reader is behind. */
#define HM_MAX_FLOWS 131072

#endif
