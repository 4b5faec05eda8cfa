/* gostplug: the kernel GOST plug-in inside the packet module host. It
 * registers its algorithms' entry points with the packet module's crypto
 * provider (by id: no address crosses a channel) and answers its seven
 * requests on /dev/gostplug: its descriptor and records, the CSP set-up and
 * exchange key, and the instances that user space opens with session keys
 * wrapped under that exchange key. */
#include <errno.h>
#include <string.h>

#include "cp/cp_plugin.h"
#include "gp_kern.h"
#include "gp_table.h"
#include "kmod/kmod_host.h"
#include "pktcore/cp_template.h"

#define EXPORT __attribute__((visibility("default")))
/* The largest request block the device takes (its descriptor and records
 * need 1744 bytes, a key exchange a few hundred). */
#define MAX_OUTLEN 65536u

/* Filled in kmod_init: entry i joins descriptor i, the entry points of row i and the ids the
   provider gave them. ALG_OPEN's index selects an entry here. */
gp_kentry_t gp_kalgs[GOSTPLUG_KERNEL_ALGS];
cp_kplugin_t* gp_plugin;
static uint64_t g_owner_id;
/* Module references: open device files and open instances. */
static ki_atomic_t g_refs;

/* Instances that ALG_OPEN made and ALG_CLOSE has not closed. */
#define OPEN_SET_MAX 4096u
/* Unordered: the first g_open_count handles are valid, and removing one moves the last into its
   place. Read and change it only under g_open_lock. */
static uint64_t g_open[OPEN_SET_MAX];
static unsigned g_open_count;
static ki_mutex_t* g_open_lock;

/* Zero before registration and after drop_plugin, when there is no provider to ask. */
uint32_t gp_kuse_count(void) { return gp_plugin ? cpm_plugin_use_count(gp_plugin) : 0; }

/* Paired by index with gp_kernel_descs in kmod_init, so both tables must keep the same order, or a
   descriptor would run another algorithm's code. The MAC rows have no inverse and put the dummy in
   the last place. */
static const cp_kalg_entries_t k_entries[GOSTPLUG_KERNEL_ALGS] = {
    {gost_cipher_open, gost_reopen_not_offered, gost_cipher_close, gost_encrypt, gost_decrypt},
    {gost_cipher_open, gost_reopen_not_offered, gost_cipher_close, gost_encrypt, gost_decrypt},
    {gost_diver_open, gost_reopen_not_offered, gost_diver_close, gost_diver_encrypt, gost_diver_decrypt},
    {gost_diver_open, gost_reopen_not_offered, gost_diver_close, gost_diver_encrypt, gost_diver_decrypt},
    {imit_open, gost_reopen_nothing, imit_close, imit_transform, gost_dummy_transform},
    {gost_hmac_open, gost_reopen_nothing, gost_hmac_close, gost_hmac_transform, gost_dummy_transform},
    {gost_hmac_open, gost_reopen_nothing, gost_hmac_close, gost_hmac_transform, gost_dummy_transform},
};

int gost_reopen_not_offered(CP_KALG* alg, CP_ATTRIBUTE* tmpl, uint32_t count) {
    (void)alg;
    (void)tmpl;
    (void)count;
    return CP_NOT_SUPPORTED;
}

/* A MAC instance has nothing to prepare again, since its transform restarts the hash itself after
   each value, so the request succeeds and the template is ignored. */
int gost_reopen_nothing(CP_KALG* alg, CP_ATTRIBUTE* tmpl, uint32_t count) {
    (void)alg;
    (void)tmpl;
    (void)count;
    return CP_OK;
}

/* Stands in for the missing decrypt direction of the MACs. Checking a received value goes through
   their ordinary transform, with the expected value in the last argument. */
int gost_dummy_transform(CP_KALG* alg, const uint8_t* in, uint32_t len, uint8_t* out, uint32_t* out_len, void* extra) {
    (void)alg;
    (void)in;
    (void)len;
    (void)out;
    (void)out_len;
    (void)extra;
    return CP_NOT_SUPPORTED;
}

static uint32_t rd32(const uint8_t* p) {
    uint32_t v;
    DeSerialize1(p, &v);
    return v;
}

static void describe(CP_PLUGIN_DESC* d) {
    /* The descriptor is encoded and sent to user space, so the bytes that the copies below leave
       unset must be zero, not old stack contents. */
    memset(d, 0, sizeof *d);
    strcpy(d->Name, GOSTPLUG_KERNEL_NAME);
    d->VersionMajor = 2;
    d->VersionMinor = 1;
    memcpy(d->Date, "20101001", 8);
    strcpy(d->CompanyName, "DUNRO+");
    d->Flags = CP_FLAG_KERNEL | 8u;
    d->Algs = GOSTPLUG_KERNEL_ALGS;
}

/* ---- commands: each sees its input at block + 8 and writes its reply
 * from block + 4, at most capacity bytes, setting *reply_len ---- */

typedef struct cmd_args {
    uint8_t* block;
    uint32_t inlen;
    /* Counted from block + 4, so it is the caller's outlen plus 4 and includes the status word. */
    uint32_t capacity;
    uint32_t* reply_len;
} cmd_args_t;

/* Input and reply overlap: INPUT is REPLY + 4. A command may write the status word at any time,
   but must have read its input before it writes further. */
#define INPUT(a) ((a)->block + 8)
#define REPLY(a) ((a)->block + 4)

/* Works in two sizes: a caller that passes 0 gets the status and the descriptor, any other value
   adds one record per algorithm. The log texts subtract 4 from capacity to show the outlen the
   caller sent. */
static int get_plugin_conf(cmd_args_t* a) {
    if (a->capacity < 4 + CP_PLUGIN_DESC_SIZE) {
        gp_klog(0, "CP_K2U_GetPluginConf: bad input params (bad outlen=%d)", (int)a->capacity - 4);
        return CP_BUFFER_TOO_SMALL;
    }
    if (a->inlen < 4) {
        gp_klog(0, "CP_K2U_GetPluginConf: bad input params (bad inlen=%d)", (int)a->inlen);
        return CP_BAD_PARAMS;
    }
    /* Has to be read before the reply is encoded, because the descriptor lands on these same
       bytes. */
    int records = rd32(INPUT(a)) != 0;
    uint32_t wanted = 4 + CP_PLUGIN_DESC_SIZE + (records ? GOSTPLUG_KERNEL_ALGS * CP_KALG_RECORD_SIZE : 0);
    if (a->capacity < wanted) {
        gp_klog(0, "CP_K2U_GetPluginConf: very small output buffer (outlen=%d, wanted=%d)", (int)a->capacity - 4,
                (int)wanted);
        return CP_BUFFER_TOO_SMALL;
    }
    CP_PLUGIN_DESC d;
    describe(&d);
    Serialize1(REPLY(a), CP_OK);
    cp_plugin_desc_encode(REPLY(a) + 4, &d);
    for (unsigned i = 0; records && i < GOSTPLUG_KERNEL_ALGS; i++)
        cp_kalg_record_encode(REPLY(a) + 4 + CP_PLUGIN_DESC_SIZE + i * CP_KALG_RECORD_SIZE, &gp_kalgs[i].info,
                              gp_kalgs[i].slots);
    *a->reply_len = wanted;
    return CP_OK;
}

/* Succeeds even when the plug-in is busy: the provider is then left alone and the count in the
   reply tells the caller so. A count of 0 on entry is passed on by address, so the reply carries
   what gp_kfinit_plugin leaves in it. */
static int remove_plugin(cmd_args_t* a) {
    gp_klog(4, "=>CP_Conf_K2U_FinitPlugin");
    uint32_t used = gp_kuse_count();
    if (used != 0)
        gp_klog(2, "[%s] CP_Conf_K2U_FinitPlugin: %d algorithms are in use", GOSTPLUG_KERNEL_NAME, (int)used);
    else
        gp_kfinit_plugin(&used);
    if (a->capacity >= 4) {
        Serialize1(REPLY(a), used);
        *a->reply_len = 4;
    }
    gp_klog(3, "CP_Conf_K2U_FinitPlugin refs=%d", (int)used);
    return CP_OK;
}

/* Hands gp_kinit_plugin the overlapping input and reply areas, so the rule about reading input
   first applies there too. That call also sets the reply length. */
static int load_plugin(cmd_args_t* a) {
    gp_klog(4, "=>CP_Conf_K2U_InitPlugin");
    int st = gp_kinit_plugin(INPUT(a), a->inlen, REPLY(a), a->capacity, a->reply_len);
    if (st == CP_OK)
        gp_klog(3, "CP_Conf_K2U_InitPlugin status=%d", st);
    else
        gp_klog(0, "%s, OnInitPlugin() fail, status=%d", GOSTPLUG_KERNEL_NAME, st);
    return st;
}

/* TEST and PUTKEY: the block comes back as it was sent. */
static int echo(cmd_args_t* a) {
    *a->reply_len = a->capacity;
    return CP_OK;
}

/* Returns 0 when the set is full. The caller must then close the instance itself, as ALG_CLOSE
   refuses a handle that is not recorded. */
static int remember_open(uint64_t handle) {
    _ki_mutex_enter(g_open_lock);
    int ok = g_open_count < OPEN_SET_MAX;
    if (ok) g_open[g_open_count++] = handle;
    _ki_mutex_exit(g_open_lock);
    return ok;
}

/* With remove 0 this is only a lookup. A removal fills the hole from the end: taking A out of A,
   B, C leaves C, B and a count of 2. */
static int forget_open(uint64_t handle, int remove) {
    _ki_mutex_enter(g_open_lock);
    int found = 0;
    for (unsigned i = 0; i < g_open_count && !found; i++) {
        if (g_open[i] != handle) continue;
        found = 1;
        if (remove) g_open[i] = g_open[--g_open_count];
    }
    _ki_mutex_exit(g_open_lock);
    return found;
}

/* The open, through the packet module's own open command: the entry's
 * descriptor and registered ids, and a template of one CSP key handle. */
static int open_in_module(unsigned index, uint16_t attr_flags, HCRYPTKEY key, uint16_t* flags, uint64_t* handle) {
    /* Block head, fixed part of the open command, attribute count, attribute head and room for an
       8-byte handle. */
    uint8_t buf[8 + CP_K2U_OPEN_FIXED + 4 + CP_TEMPLATE_ATTR_HEAD + 8];
    memset(buf, 0, sizeof buf);
    uint32_t n = sizeof buf - 8;
    Serialize2(buf, n, n);
    cp_alg_info_encode(buf + 8, &gp_kalgs[index].info);
    /* Each 64-bit id travels as its low word, then its high word, which is how the module gets the
       entry points without seeing an address. */
    for (int i = 0; i < 6; i++)
        Serialize2(buf + 8 + CP_ALG_INFO_SIZE + 8 * i, (uint32_t)gp_kalgs[index].slots[i],
                   (uint32_t)(gp_kalgs[index].slots[i] >> 32));
    uint8_t* t = buf + 8 + CP_K2U_OPEN_FIXED;
    Serialize1(t, 1);
    /* Type and flags are 16-bit values stored low byte first, whatever the byte order of the CPU. */
    t[4] = (uint8_t)GOSTPLUG_ATTR_CSP_KEY;
    t[5] = (uint8_t)(GOSTPLUG_ATTR_CSP_KEY >> 8);
    t[6] = (uint8_t)attr_flags;
    t[7] = (uint8_t)(attr_flags >> 8);
    Serialize1(t + 8, 8);
    t[12] = (uint8_t)sizeof key;
    memcpy(t + 4 + CP_TEMPLATE_ATTR_HEAD, &key, sizeof key);
    /* Set only around the command and cleared as soon as it returns, so that no later open finds a
       key handle that alg_open has destroyed by then. */
    gp_set_open_key(key);
    cpm_drv_process_command(CP_K2U_OPEN, buf);
    gp_set_open_key(0);
    /* The reply lies over the request: status at 4, 16-bit flags at 8, the handle's low word at 10
       and its high word at 14. It must be picked up before the wipe below. */
    uint32_t status = rd32(buf + 4), lo = rd32(buf + 10), hi = rd32(buf + 14);
    *flags = (uint16_t)(buf[8] | buf[9] << 8);
    *handle = lo | (uint64_t)hi << 32;
    gp_wipe(buf, sizeof buf);
    return (int)status;
}

/* Input: 16-bit index, 16-bit attribute flags, 32-bit blob length, then the wrapped key. The key
   is imported into the CSP, the instance opened with its handle, the handle destroyed whatever the
   outcome, and the new instance recorded for ALG_CLOSE. */
static int alg_open(cmd_args_t* a) {
    const uint8_t* in = INPUT(a);
    if (a->inlen <= 7) return CP_INTERNAL_ERROR;
    unsigned index = in[0] | in[1] << 8;
    uint16_t attr_flags = (uint16_t)(in[2] | in[3] << 8);
    uint32_t blob_len = rd32(in + 4);
    /* The length test above comes first because inlen - 8 is unsigned and would wrap for a shorter
       input. With inlen 40 a blob of up to 32 bytes passes. Without a CSP or an exchange key there
       is nothing to unwrap with. */
    if (index >= GOSTPLUG_KERNEL_ALGS || blob_len > a->inlen - 8 || !gp_hcsp || !gp_exch_key) return CP_INTERNAL_ERROR;
    HCRYPTKEY key = 0;
    DWORD rc = gp_kcsp.op->import_key(&gp_kcsp, gp_kcsp.ctx, in + 8, blob_len, gp_exch_key, CRYPT_EXPORTABLE, &key);
    if (rc != 0) {
        gp_klog(0, "CP_Alg_K2U_Open: CPImportKey(encrypted blob) failed, error %x, %d", rc, (int)gp_kuse_count());
        return CP_INTERNAL_ERROR;
    }
    uint16_t flags = 0;
    uint64_t handle = 0;
    int st = open_in_module(index, attr_flags, key, &flags, &handle);
    /* The open made its own copy of the key. */
    if ((rc = gp_kcsp.op->destroy_key(&gp_kcsp, key)) != 0)
        gp_klog(0, "CP_Alg_K2U_Open: LCPDestroyKey failed, error %x", rc);
    /* An instance that cannot be recorded could never be closed through this device, so it is
       closed at once and the caller is told that memory ran out. */
    if (st == CP_OK && !remember_open(handle)) {
        uint8_t close[16];
        Serialize4(close, 8, 8, (uint32_t)handle, (uint32_t)(handle >> 32));
        cpm_drv_process_command(CP_K2U_CLOSE, close);
        st = CP_NO_MEMORY;
    }
    uint8_t* r = REPLY(a);
    Serialize1(r, (uint32_t)st);
    if (st != CP_OK) {
        *a->reply_len = 4;
        return st;
    }
    r[4] = (uint8_t)flags;
    r[5] = (uint8_t)(flags >> 8);
    Serialize2(r + 6, (uint32_t)handle, (uint32_t)(handle >> 32));
    *a->reply_len = GOSTPLUG_ALG_OPEN_REPLY;
    return CP_OK;
}

static int alg_close(cmd_args_t* a) {
    if (a->inlen != 8) return CP_INTERNAL_ERROR;
    uint64_t handle = rd32(INPUT(a)) | (uint64_t)rd32(INPUT(a) + 4) << 32;
    /* Only handles that ALG_OPEN recorded are accepted, so a caller cannot close an instance that
       somebody else opened in the packet module. */
    if (!forget_open(handle, 0)) return CP_INTERNAL_ERROR;
    uint8_t close[16];
    Serialize4(close, 8, 8, (uint32_t)handle, (uint32_t)(handle >> 32));
    int st = cpm_drv_process_command(CP_K2U_CLOSE, close) ? CP_OK : (int)rd32(close + 4);
    /* Forgotten only after the module has closed it, so a failed close leaves the handle recorded
       and the caller can try again. */
    if (st == CP_OK) forget_open(handle, 1);
    Serialize1(REPLY(a), (uint32_t)st);
    *a->reply_len = 4;
    return st;
}

/* The name serves the log only; run returns a CP status and sets the reply length. */
typedef struct command {
    unsigned int cmd;
    const char* name;
    int (*run)(cmd_args_t* a);
} command_t;

/* A new command needs a row here and one in k_dev_ioctls, which describes its block to the device
   host. */
static const command_t k_commands[] = {
    {IOCTL_CP_GETPLUGINCONF, "IOCTL_CP_GETPLUGINCONF", get_plugin_conf},
    {IOCTL_CP_REMOVE_PLUGIN, "IOCTL_CP_REMOVE_PLUGIN", remove_plugin},
    {IOCTL_CP_LOAD_PLUGIN, "IOCTL_CP_LOAD_PLUGIN", load_plugin},
    {IOCTL_CP_TEST, "IOCTL_CP_TEST", echo},
    {IOCTL_CP_ALG_OPEN, "IOCTL_CP_ALG_OPEN", alg_open},
    {IOCTL_CP_ALG_PUTKEY, "IOCTL_CP_ALG_PUTKEY", echo},
    {IOCTL_CP_ALG_CLOSE, "IOCTL_CP_ALG_CLOSE", alg_close},
};

static int process_command(unsigned int cmd, cmd_args_t* a) {
    for (unsigned i = 0; i < sizeof k_commands / sizeof k_commands[0]; i++) {
        if (k_commands[i].cmd != cmd) continue;
        int st = k_commands[i].run(a);
        if (cmd == IOCTL_CP_TEST)
            gp_klog(3, "%s, %s", GOSTPLUG_KERNEL_NAME, k_commands[i].name);
        else
            gp_klog(3, "%s, %s, status=%d", GOSTPLUG_KERNEL_NAME, k_commands[i].name, st);
        return st;
    }
    /* Only the low byte, the command's number within its ioctl code, is logged. */
    gp_klog(3, "%s, unknown command: %d", GOSTPLUG_KERNEL_NAME, (int)(cmd & 0xFF));
    return CP_FAILURE;
}

/* The block: u32 inlen, u32 outlen, input; the reply (u32 length, bytes)
 * over it. Input larger than the output room is refused; a reply carries
 * no byte that neither the request nor the command wrote (the working
 * buffer starts zeroed). */
long gp_kdev_ioctl(unsigned int cmd, unsigned long arg) {
    uint8_t head[8];
    if (ki_copy_from_user(head, (const void*)arg, sizeof head)) {
        gp_klog(0, "%s: cp_plg_drv_ioctl_imp: error: failed to copy from user %d bytes!", GOSTPLUG_MODULE, 8);
        return -1;
    }
    uint32_t inlen = rd32(head), outlen = rd32(head + 4);
    /* The buffer is sized by outlen alone, so input no longer than outlen is what keeps the second
       copy within it. The upper limit also keeps the sums below from overflowing. */
    if (inlen > outlen || outlen > MAX_OUTLEN) {
        gp_klog(0, "%s: cp_plg_drv_ioctl_imp: error: bad block (inlen=%u, outlen=%u)", GOSTPLUG_MODULE, inlen, outlen);
        return -1;
    }
    /* The block starts 8 bytes in and spans outlen + 8. For outlen 100 that is 116 bytes allocated
       and 108 for the block: 8 of head and 100 of input, or 4 of length and 104 of reply. */
    uint8_t* buf = _ki_kzalloc(outlen + 16, 1);
    if (!buf) {
        gp_klog(0, "%s: cp_plg_drv_ioctl_imp: error: cannot allocate memory of %d bytes!", GOSTPLUG_MODULE,
                (int)outlen + 8);
        return -1;
    }
    uint8_t* block = buf + 8;
    memcpy(block, head, sizeof head);
    long rc = -1;
    if (inlen && ki_copy_from_user(block + 8, (const uint8_t*)arg + 8, inlen)) {
        gp_klog(0, "%s: cp_plg_drv_ioctl_imp: error: failed to copy from user %d bytes!", GOSTPLUG_MODULE, (int)inlen);
        goto out;
    }
    uint32_t reply_len = 0;
    /* The reply begins on the old outlen word, which gives it 4 bytes more than outlen. */
    cmd_args_t a = {block, inlen, outlen + 4, &reply_len};
    int st = process_command(cmd, &a);
    /* The length replaces inlen in the first word and does not count itself, hence the + 4 in the
       copy out: a bare status is length 4 and 8 bytes copied. */
    Serialize1(block, reply_len);
    /* A failed command copies nothing back. The caller sees -1, and the status appears only in the
       log. */
    if (st != CP_OK) {
        gp_klog(0, "%s: ---------cp_plg_drv_ioctl_imp failed (status=%d)", GOSTPLUG_MODULE, st);
        goto out;
    }
    if (ki_copy_to_user((void*)arg, block, reply_len + 4)) {
        gp_klog(0, "%s: cp_plg_drv_ioctl_imp: failed to copy to user %d bytes", GOSTPLUG_MODULE, (int)reply_len + 4);
        goto out;
    }
    rc = 0;
out:
    /* Every path after the allocation comes through here, since the block may have held wrapped
       keys and instance handles. */
    gp_wipe(buf, outlen + 16);
    _ki_kfree(buf);
    return rc;
}

static long dev_ioctl(void* file, unsigned int cmd, unsigned long arg) {
    (void)file;
    return gp_kdev_ioctl(cmd, arg);
}

static int dev_open(void** file) {
    *file = NULL;
    /* An open file counts as a reference, so kmod_exit refuses to unload until dev_release has run
       for it. */
    KI_ATOMIC_INC(&g_refs);
    return 0;
}
static void dev_release(void* file) {
    (void)file;
    KI_ATOMIC_DEC(&g_refs);
}
static long dev_read(void* file, void* buf, size_t count) {
    (void)file;
    (void)buf;
    (void)count;
    /* There is no data stream to read; all traffic goes through ioctl. */
    return -EINVAL;
}
static int dev_poll(void* file, uint32_t timeout_usec) {
    (void)file;
    (void)timeout_usec;
    return 0;
}
/* Every request sends the 8-byte head and the larger of its input length
 * and output room (a record past the largest the device takes goes as its
 * head alone, which the device refuses). */
#define REQUEST(cmd) \
    { cmd, 8, 8, 2, {0, 4}, 8 + MAX_OUTLEN }
static const kdev_ioctl_layout_t k_dev_ioctls[] = {
    REQUEST(IOCTL_CP_GETPLUGINCONF), REQUEST(IOCTL_CP_REMOVE_PLUGIN), REQUEST(IOCTL_CP_LOAD_PLUGIN),
    REQUEST(IOCTL_CP_TEST),          REQUEST(IOCTL_CP_ALG_OPEN),      REQUEST(IOCTL_CP_ALG_PUTKEY),
    REQUEST(IOCTL_CP_ALG_CLOSE),
};
static const kdev_ops_t k_dev_ops = {
    dev_open, dev_release, dev_ioctl, dev_read, dev_poll, k_dev_ioctls, sizeof k_dev_ioctls / sizeof k_dev_ioctls[0]};

/* Given to the provider in kmod_init. It shares g_refs with the device files, so each pin must be
   matched by one unpin or the module can never be unloaded. */
static void pin(void) { KI_ATOMIC_INC(&g_refs); }
static void unpin(void) { KI_ATOMIC_DEC(&g_refs); }

/* Undoes the registration for kmod_init's failure paths and for kmod_exit. Clearing gp_plugin
   makes gp_kuse_count report 0 afterwards, and the lock may already be gone. */
static void drop_plugin(void) {
    cpm_unregister_plugin(gp_plugin);
    gp_plugin = NULL;
    if (g_open_lock) _ki_mutex_free(g_open_lock);
    g_open_lock = NULL;
}

/* Builds from the inside out: lock, provider, entries, and the device last, so no request can
   arrive before the ids and the lock it needs exist. Each failure undoes what was set up before
   it. */
EXPORT int kmod_init(void) {
    static const cp_kplugin_ops_t ops = {GOSTPLUG_MODULE, pin, unpin};
    CP_InitLog();
    CP_SetLogLevel(1);
    KI_ATOMIC_SET(&g_refs, 0);
    g_open_count = 0;
    if (!_ki_mutex_alloc(&g_open_lock)) return -ENOMEM;
    if (!cpm_register_plugin(&ops, &gp_plugin, &g_owner_id)) {
        _ki_mutex_free(g_open_lock);
        g_open_lock = NULL;
        return -ENOMEM;
    }
    for (unsigned i = 0; i < GOSTPLUG_KERNEL_ALGS; i++) {
        gp_kalgs[i].info = gp_kernel_descs[i];
        gp_kalgs[i].fn = k_entries[i];
        /* Fills slots with the ids that open_in_module and the GETPLUGINCONF records send in place
           of function addresses. */
        if (!cpm_register_entries(gp_plugin, &gp_kalgs[i].fn, gp_kalgs[i].slots)) {
            gp_klog(0, "%s: plg_drv_init() failed with status: %d", GOSTPLUG_KERNEL_NAME, CP_NO_MEMORY);
            drop_plugin();
            return -1;
        }
    }
    int rc = kmod_register_device(GOSTPLUG_MODULE, &k_dev_ops);
    if (rc != 0) {
        drop_plugin();
        return rc;
    }
    gp_klog(3, "%s: plg_drv_init()", GOSTPLUG_KERNEL_NAME);
    return 0;
}

EXPORT int kmod_exit(void) {
    /* Open files and pins are counted in g_refs, instances by the provider. Either one refuses the
       unload before anything has been taken down. */
    if (KI_ATOMIC_GET(&g_refs) != 0 || gp_kuse_count() != 0) return -EBUSY;
    gp_klog(3, "%s: plg_drv_fini()", GOSTPLUG_KERNEL_NAME);
    /* The device goes first, so that no new request comes in while the provider and the
       registration are being released. */
    kmod_unregister_device(GOSTPLUG_MODULE);
    /* A provider that no REMOVE_PLUGIN released goes with the module. */
    gp_kfinit_plugin(NULL);
    drop_plugin();
    return 0;
}
