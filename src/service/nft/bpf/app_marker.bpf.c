/* Socket-marking programs for cgroups: every socket a marked executable creates, connects or
   sends unconnected datagrams from gets that executable's mark, so that nftables can match
   per-application rules with `meta mark`. Sockets of other executables keep their own mark.
   The programs never refuse anything (they return 1): the verdict belongs to the packet filter. */
#include <linux/bpf.h>
#include <asm/socket.h>
#include <bpf/bpf_helpers.h>

#include "app_marker_abi.h"
#include "kernel_types.h"

char LICENSE[] SEC("license") = "GPL";

struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(map_flags, BPF_F_NO_PREALLOC);
  __uint(max_entries, HM_MAX_MARKED_EXECUTABLES);
  __type(key, struct hm_exe_key);
  __type(value, __u32);
} marks SEC(".maps");

/* The mark of the executable the current process runs, or 0 when it has none. */
static __always_inline __u32 current_mark(void) {
  struct task_struct *task = bpf_get_current_task_btf();
  struct mm_struct *mm = task->mm;
  if (!mm) return 0; /* a kernel thread */
  struct file *exe = mm->exe_file;
  if (!exe) return 0;
  struct inode *inode = exe->f_inode;
  if (!inode) return 0;
  struct hm_exe_key key = {.device = inode->i_sb->s_dev, .inode = inode->i_ino};
  __u32 *mark = bpf_map_lookup_elem(&marks, &key);
  return mark ? *mark : 0;
}

SEC("cgroup/sock_create")
int mark_created_socket(struct bpf_sock *sk) {
  __u32 mark = current_mark();
  if (mark) sk->mark = mark;
  return 1;
}

/* A mark given after the socket was created still applies when it connects or sends. */
static __always_inline void mark_addressed_socket(struct bpf_sock_addr *ctx) {
  int mark = (int)current_mark();
  if (mark) bpf_setsockopt(ctx, SOL_SOCKET, SO_MARK, &mark, sizeof(mark));
}

SEC("cgroup/connect4")
int mark_connect4(struct bpf_sock_addr *ctx) {
  mark_addressed_socket(ctx);
  return 1;
}

SEC("cgroup/connect6")
int mark_connect6(struct bpf_sock_addr *ctx) {
  mark_addressed_socket(ctx);
  return 1;
}

SEC("cgroup/sendmsg4")
int mark_sendmsg4(struct bpf_sock_addr *ctx) {
  mark_addressed_socket(ctx);
  return 1;
}

SEC("cgroup/sendmsg6")
int mark_sendmsg6(struct bpf_sock_addr *ctx) {
  mark_addressed_socket(ctx);
  return 1;
}
