/* The kernel's task types as our kernel programs read them: only the fields they read,
 * with preserve_access_index, so that libbpf moves every access to where the running kernel keeps
 * that field (CO-RE) and one object loads on any kernel with BTF. */
#pragma once

#include <linux/types.h>

typedef struct {
    unsigned int val;
} kuid_t;
typedef struct {
    unsigned int val;
} kgid_t;
typedef struct {
    int counter;
} atomic_t;

struct cred {
    kuid_t uid;
    kgid_t gid;
    kuid_t euid;
    kgid_t egid;
} __attribute__((preserve_access_index));

struct tty_driver {
    int major;
    int minor_start;
} __attribute__((preserve_access_index));

struct tty_struct {
    struct tty_driver* driver;
    int index;
} __attribute__((preserve_access_index));

struct signal_struct {
    atomic_t live;
    struct tty_struct* tty;
} __attribute__((preserve_access_index));

struct file;

struct mm_struct {
    unsigned long arg_start;
    unsigned long arg_end;
    struct file* exe_file; /* what /proc/<pid>/exe names */
} __attribute__((preserve_access_index));

struct task_struct {
    unsigned int flags;
    int exit_code;
    int pid;
    int tgid;
    struct task_struct* real_parent;
    struct task_struct* group_leader;
    __u64 start_boottime;
    const struct cred* real_cred;
    struct signal_struct* signal;
    struct mm_struct* mm;
    kuid_t loginuid;
    unsigned int sessionid;
    __u64 self_exec_id; /* 32 bits wide before Linux 5.7 */
    struct fs_struct* fs;
    struct nsproxy* nsproxy;
} __attribute__((preserve_access_index));

struct super_block {
    __u32 s_dev; /* dev_t: the major number in the top 12 bits, the minor in the low 20 */
    unsigned long s_magic;
} __attribute__((preserve_access_index));

struct inode {
    struct super_block* i_sb;
    unsigned long i_ino;
} __attribute__((preserve_access_index));

/* Where an inode keeps its change time has changed: i_ctime_sec and i_ctime_nsec since Linux 6.11
 * (the top bit of i_ctime_nsec a flag since 6.13), __i_ctime in 6.6-6.10, i_ctime before. One
 * flavour each, matched to `struct inode` by CO-RE. */
struct timespec64 {
    __s64 tv_sec;
    long tv_nsec;
};
struct inode___split_ctime {
    __s64 i_ctime_sec;
    __u32 i_ctime_nsec;
} __attribute__((preserve_access_index));
struct inode___hidden_ctime {
    struct timespec64 __i_ctime;
} __attribute__((preserve_access_index));
struct inode___ctime {
    struct timespec64 i_ctime;
} __attribute__((preserve_access_index));

struct qstr {
    __u32 len;
    const unsigned char* name;
} __attribute__((preserve_access_index));

struct hlist_bl_node {
    struct hlist_bl_node** pprev;
} __attribute__((preserve_access_index));

struct dentry {
    struct hlist_bl_node d_hash; /* unhashed (pprev 0): deleted */
    struct dentry* d_parent;
    struct qstr d_name;
} __attribute__((preserve_access_index));

struct vfsmount {
    struct dentry* mnt_root;
} __attribute__((preserve_access_index));

/* The kernel's own record of a mount, around the vfsmount that paths point to. */
struct mount {
    struct mount* mnt_parent;
    struct dentry* mnt_mountpoint;
    struct vfsmount mnt;
    int mnt_id;          /* given again once the mount is gone */
    __u64 mnt_id_unique; /* never given again; since Linux 6.8 */
} __attribute__((preserve_access_index));

struct path {
    struct vfsmount* mnt;
    struct dentry* dentry;
} __attribute__((preserve_access_index));

struct fs_struct {
    struct path pwd;
} __attribute__((preserve_access_index));

struct ns_common {
    unsigned int inum;
} __attribute__((preserve_access_index));

struct mnt_namespace {
    struct ns_common ns;
    struct mount* root;
} __attribute__((preserve_access_index));

struct nsproxy {
    struct mnt_namespace* mnt_ns;
} __attribute__((preserve_access_index));

struct file {
    struct path f_path;
    struct inode* f_inode;
    unsigned int f_flags;
} __attribute__((preserve_access_index));

struct linux_binprm {
    struct file* file;
    const char* filename;
} __attribute__((preserve_access_index));
