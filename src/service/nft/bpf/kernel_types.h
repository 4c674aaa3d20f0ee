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
} HM_CORE;

struct file {
  struct inode *f_inode;
} HM_CORE;

struct mm_struct {
  struct file *exe_file;
} HM_CORE;

struct task_struct {
  struct mm_struct *mm;
  int tgid;
} HM_CORE;

#endif
