/* The few kernel structures the programs read, with only the fields they use. CO-RE relocates
   each access against the running kernel's BTF at load time, so no vmlinux.h (and no
   /sys/kernel/btf/vmlinux on the build machine) is needed. */
#ifndef HM_KERNEL_TYPES_H
#define HM_KERNEL_TYPES_H

#include <linux/types.h>

#define HM_CORE __attribute__((preserve_access_index))

struct super_block {
  __u32 s_dev; /* dev_t: major << 20 | minor */
} HM_CORE;

struct inode {
  unsigned long i_ino;
  struct super_block *i_sb;
  __u32 i_generation;
} HM_CORE;

/* The inode's change time, as kernels keep it: two fields (6.11 on), a timespec64 named
   __i_ctime (6.6 to 6.10) or i_ctime (before). Only the one this kernel has is read. */
struct timespec64 {
  __s64 tv_sec;
  long tv_nsec;
} HM_CORE;
struct inode___split_ctime {
  __s64 i_ctime_sec;
  __u32 i_ctime_nsec;
} HM_CORE;
struct inode___hidden_ctime {
  struct timespec64 __i_ctime;
} HM_CORE;
struct inode___plain_ctime {
  struct timespec64 i_ctime;
} HM_CORE;

struct qstr {
  __u32 len;
  const unsigned char *name;
} HM_CORE;

struct dentry {
  struct dentry *d_parent;
  struct qstr d_name;
} HM_CORE;

struct vfsmount {
  struct dentry *mnt_root;
} HM_CORE;

/* The mount a vfsmount is embedded in: its parent and the folder it is mounted on. */
struct mount {
  struct mount *mnt_parent;
  struct dentry *mnt_mountpoint;
  struct vfsmount mnt;
} HM_CORE;

struct path {
  struct vfsmount *mnt;
  struct dentry *dentry;
} HM_CORE;

struct file {
  struct inode *f_inode;
  struct path f_path;
} HM_CORE;

struct mm_struct {
  struct file *exe_file;
} HM_CORE;

/* An IPv6 address as the kernel's struct in6_addr holds it. */
struct hm_in6_words {
  __u32 words[4];
};

/* A route lookup's flow: its protocol, the device it comes in from, ports, remote address. */
struct flowi_common {
  int flowic_iif;
  __u8 flowic_proto;
} HM_CORE;

union flowi_uli {
  struct {
    __u16 dport; /* network order */
    __u16 sport;
  } ports;
} HM_CORE;

struct flowi4 {
  struct flowi_common __fl_common;
  __u32 daddr; /* network order */
  union flowi_uli uli;
} HM_CORE;

struct flowi6 {
  struct flowi_common __fl_common;
  struct hm_in6_words daddr;
  union flowi_uli uli;
} HM_CORE;

struct task_struct {
  struct mm_struct *mm;
  int tgid;
} HM_CORE;

#endif
