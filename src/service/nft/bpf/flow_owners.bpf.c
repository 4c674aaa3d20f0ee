/* Flow-recording programs: each outgoing TCP connect, unconnected datagram and datagram socket's
   connect made in our cgroup is remembered with the process that made it, keyed by its ports,
   protocol and remote address, so that a packet the filter refuses can be told whose it was;
   and the path of each executable seen, so that it can be named whoever runs it. They look and
   never change: no mark, no verdict (the cgroup ones return 1). */
#include <linux/bpf.h>
#include <linux/in.h>
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_core_read.h>
#include <bpf/bpf_endian.h>
#include <bpf/bpf_tracing.h>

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

struct {
  __uint(type, BPF_MAP_TYPE_LRU_HASH);
  __uint(max_entries, HM_MAX_EXE_PATHS);
  __type(key, struct hm_exe_file);
  __type(value, struct hm_exe_path);
} exe_paths SEC(".maps");

/* The cgroup whose processes are followed, for the program that is not attached to it. */
struct {
  __uint(type, BPF_MAP_TYPE_CGROUP_ARRAY);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, __u32);
} followed_cgroup SEC(".maps");

/* What a path is made in place from: no names yet, not complete. */
static const struct hm_exe_path no_path;

/* Names and mount crossings walked at most. */
#define HM_PATH_STEPS 160

struct path_walk {
  struct hm_exe_path *path;
  struct dentry *dentry;
  struct vfsmount *mount;
  __u32 length;
  int done; /* 1 at the root, -1 given up */
};

/* One step up: the name of a file or folder, or from the top of a mount to the folder it is
   mounted on. */
static long walk_up(__u32 step, void *context) {
  struct path_walk *walk = context;
  /* Plain reads first: inside BPF_CORE_READ they would be relocated as kernel fields. */
  struct dentry *dentry = walk->dentry;
  struct vfsmount *top = walk->mount;
  if (dentry == BPF_CORE_READ(top, mnt_root)) {
    struct mount *mount = (void *)top - bpf_core_field_offset(struct mount, mnt);
    struct mount *parent = BPF_CORE_READ(mount, mnt_parent);
    if (!parent || parent == mount) {
      walk->done = 1;
      return 1;
    }
    walk->dentry = BPF_CORE_READ(mount, mnt_mountpoint);
    walk->mount = (void *)parent + bpf_core_field_offset(struct mount, mnt);
    return 0;
  }
  struct dentry *up = BPF_CORE_READ(dentry, d_parent);
  __u32 at = walk->length;
  /* A file system's root that is not its mount's top has no path from here. */
  if (!up || up == dentry || at >= HM_EXE_PATH_MAX) {
    walk->done = -1;
    return 1;
  }
  char *names = walk->path->names;
  long read = bpf_probe_read_kernel_str(&names[at & (HM_EXE_PATH_MAX - 1)], HM_NAME_READ,
                                        BPF_CORE_READ(dentry, d_name.name));
  if (read <= 0) {
    walk->done = -1;
    return 1;
  }
  walk->length = at + (__u32)read;
  walk->dentry = up;
  return 0;
}

/* The path of `exe`, kept once per executable file: the service may not look into the processes
   of other users, and the process may be gone by the time its drop is read. */
static __always_inline void remember_exe_path(struct file *exe, const struct hm_exe_file *key) {
  if (bpf_map_lookup_elem(&exe_paths, key)) return;
  /* Whoever adds the entry fills it; the others find it present (and not yet complete). */
  if (bpf_map_update_elem(&exe_paths, key, &no_path, BPF_NOEXIST) != 0) return;
  struct hm_exe_path *path = bpf_map_lookup_elem(&exe_paths, key);
  if (!path) return;
  struct path_walk walk = {.path = path,
                           .dentry = BPF_CORE_READ(exe, f_path.dentry),
                           .mount = BPF_CORE_READ(exe, f_path.mnt)};
  bpf_loop(HM_PATH_STEPS, walk_up, &walk, 0);
  if (walk.done != 1) return;
  path->length = walk.length;
  path->complete = 1;
}

/* The inode's change time in ns, wherever this kernel keeps it. */
static __always_inline __u64 change_time(struct inode *inode) {
  if (bpf_core_field_exists(((struct inode___split_ctime *)0)->i_ctime_sec)) {
    struct inode___split_ctime *split = (void *)inode;
    return (__u64)BPF_CORE_READ(split, i_ctime_sec) * 1000000000ull + BPF_CORE_READ(split, i_ctime_nsec);
  }
  if (bpf_core_field_exists(((struct inode___hidden_ctime *)0)->__i_ctime)) {
    struct inode___hidden_ctime *hidden = (void *)inode;
    return (__u64)BPF_CORE_READ(hidden, __i_ctime.tv_sec) * 1000000000ull + BPF_CORE_READ(hidden, __i_ctime.tv_nsec);
  }
  struct inode___plain_ctime *plain = (void *)inode;
  return (__u64)BPF_CORE_READ(plain, i_ctime.tv_sec) * 1000000000ull + BPF_CORE_READ(plain, i_ctime.tv_nsec);
}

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
    owner.exe_generation = inode->i_generation;
    owner.exe_change_time = change_time(inode);
    struct hm_exe_file file = {.device = owner.exe_device,
                               .inode = owner.exe_inode,
                               .change_time = owner.exe_change_time,
                               .generation = owner.exe_generation};
    remember_exe_path(exe, &file);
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

/* A datagram socket connected before its first send (as many DNS clients do): no cgroup hook
   sees its flow with its local port, which the connect binds first, and the sendmsg hooks do not
   run for a connected socket. The route lookup its connect makes has both, in the process's
   context, so the flow is remembered there. Only output lookups for datagrams are taken (TCP has
   its own program), of processes in the followed cgroup. */
#define HM_LOOPBACK_IFINDEX 1 /* the device an output lookup is made from */

static __always_inline int datagram_flow(struct hm_flow_key *key, const struct flowi_common *common,
                                         const union flowi_uli *ports) {
  const __u8 protocol = common->flowic_proto;
  if ((protocol != IPPROTO_UDP && protocol != IPPROTO_UDPLITE) || common->flowic_iif != HM_LOOPBACK_IFINDEX)
    return 0;
  key->protocol = protocol;
  key->local_port = bpf_ntohs(ports->ports.sport);
  key->remote_port = bpf_ntohs(ports->ports.dport);
  return key->local_port != 0 && key->remote_port != 0 && bpf_current_task_under_cgroup(&followed_cgroup, 0) == 1;
}

SEC("tp_btf/fib_table_lookup")
int BPF_PROG(remember_datagram_route4, __u32 table, const struct flowi4 *flow) {
  struct hm_flow_key key = {};
  if (!datagram_flow(&key, &flow->__fl_common, &flow->uli)) return 0;
  *(__u32 *)key.remote = flow->daddr;
  remember(&key);
  return 0;
}

SEC("tp_btf/fib6_table_lookup")
int BPF_PROG(remember_datagram_route6, const void *net, const void *result, void *table, const struct flowi6 *flow) {
  struct hm_flow_key key = {.v6 = 1};
  if (!datagram_flow(&key, &flow->__fl_common, &flow->uli)) return 0;
  __u32 *remote = (__u32 *)key.remote;
  remote[0] = flow->daddr.words[0];
  remote[1] = flow->daddr.words[1];
  remote[2] = flow->daddr.words[2];
  remote[3] = flow->daddr.words[3];
  remember(&key);
  return 0;
}
