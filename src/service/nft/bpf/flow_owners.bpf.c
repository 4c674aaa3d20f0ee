/* Flow-recording programs for cgroups: each outgoing TCP connect and unconnected datagram is
   remembered with the process that sent it, keyed by its ports, protocol and remote address,
   so that a packet the filter refuses can be told whose it was. They look and never change:
   no mark, no verdict (they return 1). */
#include <linux/bpf.h>
#include <linux/in.h>
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_endian.h>

#include "flow_owners_abi.h"
#include "kernel_types.h"

char LICENSE[] SEC("license") = "GPL";

/* The address families, which no header for the BPF target defines. */
#define HM_AF_INET 2
#define HM_AF_INET6 10

struct {
  __uint(type, BPF_MAP_TYPE_LRU_HASH);
  __uint(max_entries, HM_MAX_FLOWS);
  __type(key, struct hm_flow_key);
  __type(value, struct hm_flow_owner);
} flows SEC(".maps");

/* Runs in the context of the sending process: the connect or sendmsg call. */
static __always_inline void remember(struct hm_flow_key *key) {
  struct task_struct *task = bpf_get_current_task_btf();
  struct hm_flow_owner owner = {.tgid = (__u32)task->tgid};
  struct mm_struct *mm = task->mm;
  struct file *exe = mm ? mm->exe_file : 0;
  struct inode *inode = exe ? exe->f_inode : 0;
  if (inode) {
    owner.exe_device = inode->i_sb->s_dev;
    owner.exe_inode = inode->i_ino;
  }
  bpf_map_update_elem(&flows, key, &owner, BPF_ANY);
}

/* The source port is bound by now (the SYN is about to go). */
SEC("sockops")
int remember_tcp_connect(struct bpf_sock_ops *ops) {
  if (ops->op != BPF_SOCK_OPS_TCP_CONNECT_CB) return 1;
  /* The remote port comes as a 32-bit number in network order. */
  struct hm_flow_key key = {.protocol = IPPROTO_TCP,
                            .local_port = (__u16)ops->local_port,
                            .remote_port = (__u16)bpf_ntohl(ops->remote_port)};
  if (ops->family == HM_AF_INET6) {
    key.v6 = 1;
    __u32 *remote = (__u32 *)key.remote;
    remote[0] = ops->remote_ip6[0];
    remote[1] = ops->remote_ip6[1];
    remote[2] = ops->remote_ip6[2];
    remote[3] = ops->remote_ip6[3];
  } else if (ops->family == HM_AF_INET) {
    *(__u32 *)key.remote = ops->remote_ip4;
  } else {
    return 1;
  }
  remember(&key);
  return 1;
}

/* An unconnected datagram: its socket was bound before the hook runs. */
static __always_inline struct hm_flow_key datagram_key(struct bpf_sock_addr *ctx) {
  struct hm_flow_key key = {.protocol = (__u8)ctx->protocol, .remote_port = bpf_ntohs((__u16)ctx->user_port)};
  struct bpf_sock *sk = ctx->sk;
  if (sk) key.local_port = (__u16)sk->src_port;
  return key;
}

SEC("cgroup/sendmsg4")
int remember_sendmsg4(struct bpf_sock_addr *ctx) {
  struct hm_flow_key key = datagram_key(ctx);
  *(__u32 *)key.remote = ctx->user_ip4;
  remember(&key);
  return 1;
}

SEC("cgroup/sendmsg6")
int remember_sendmsg6(struct bpf_sock_addr *ctx) {
  struct hm_flow_key key = datagram_key(ctx);
  key.v6 = 1;
  /* Each word read on its own: the context allows no wider load, nor a pointer to the field. */
  __u32 *remote = (__u32 *)key.remote;
  remote[0] = ctx->user_ip6[0];
  remote[1] = ctx->user_ip6[1];
  remote[2] = ctx->user_ip6[2];
  remote[3] = ctx->user_ip6[3];
  remember(&key);
  return 1;
}
