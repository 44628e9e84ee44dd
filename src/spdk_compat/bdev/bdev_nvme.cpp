/* NVMe controllers through the kernel: "PCIe" at traddr maps to the namespace block devices
 * the kernel's nvme driver made for that controller; namespace n becomes bdev NAME "n" n,
 * served by the file bdev over /dev/nvmeXnY. */
#include "bdev_modules.h"
#include "bdev_nvme_paths.h"

#include "spdk/log.h"

#include <dirent.h>
#include <unistd.h>

#include <mutex>
#include <new>
#include <string>
#include <vector>

namespace
{

// Attaches and detaches NVMe controllers that the kernel driver already runs. Attach checks the
// PCI device under the sysfs root, lists its namespaces, and creates one file bdev for each over
// its node under the device root. A controller enters g_controllers only once all its bdevs exist.
// Detach takes it out of the list first, then unregisters its bdevs and calls back after the last
// one.
std::string g_sysfs_root = "/sys";
std::string g_dev_root = "/dev";

// Remembers which bdevs an attach created, so that detach can unregister them by name.
struct controller {
    std::string name;
    std::vector<std::string> bdev_names;
};

/* Attached controllers; touched only from the configuration's thread, guarded anyway. */
std::mutex g_ctrl_mu;
std::vector<controller> g_controllers;

/* "0000:00:04.0" or the short form "00:04.0" with domain 0. */
std::string normalize_pci_address(const char *traddr)
{
    std::string addr = traddr;
    int colons = 0;
    for (char c : addr) {
        colons += c == ':';
    }
    if (colons == 1) {
        addr = "0000:" + addr;
    }
    // Sysfs names these directories in lower case, so "0000:AF:00.0" must become "0000:af:00.0" to
    // be found.
    for (char &c : addr) {
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    }
    return addr;
}

bool bound_to_kernel_nvme(const std::string &device_dir)
{
    char target[512];
    // readlink does not add a terminator, so one byte is kept back for it. A device with no driver
    // bound has no such link and gives false.
    ssize_t n = readlink((device_dir + "/driver").c_str(), target, sizeof(target) - 1);
    if (n <= 0) {
        return false;
    }
    target[n] = '\0';
    // Only the last part of the link counts: a target ending in "/drivers/nvme" matches, one
    // ending in "/vfio-pci" does not.
    const char *base = strrchr(target, '/');
    return strcmp(base != nullptr ? base + 1 : target, "nvme") == 0;
}

struct ns_entry {
    unsigned nsid;
    std::string dev_name; /* e.g. nvme0n1 */
};

/* Parses nvme<A>n<N> or the multipath path form nvme<A>c<B>n<N> (whose block device is the
 * head nvme<A>n<N>). */
bool parse_ns_name(const char *entry, ns_entry *out)
{
    unsigned a, b, n;
    char tail;
    // The extra %c catches trailing text. "nvme0n1" converts two items and matches, while the
    // partition "nvme0n1p1" converts three and is rejected. "nvme0c1n2" stops after one item here
    // and goes on to the next pattern, which yields "nvme0n2".
    if (sscanf(entry, "nvme%un%u%c", &a, &n, &tail) == 2) {
        out->nsid = n;
        out->dev_name = entry;
        return true;
    }
    if (sscanf(entry, "nvme%uc%un%u%c", &a, &b, &n, &tail) == 3) {
        out->nsid = n;
        out->dev_name = "nvme" + std::to_string(a) + "n" + std::to_string(n);
        return true;
    }
    return false;
}

/* Lists the namespaces under /sys/bus/pci/devices/ADDR/nvme/nvmeX/. */
int list_namespaces(const std::string &device_dir, std::vector<ns_entry> &out)
{
    std::string nvme_dir = device_dir + "/nvme";
    DIR *ctrls = opendir(nvme_dir.c_str());
    if (ctrls == nullptr) {
        return -ENODEV;
    }
    while (struct dirent *c = readdir(ctrls)) {
        unsigned x;
        char tail;
        if (sscanf(c->d_name, "nvme%u%c", &x, &tail) != 1) {
            continue;
        }
        DIR *nss = opendir((nvme_dir + "/" + c->d_name).c_str());
        if (nss == nullptr) {
            // A controller directory that cannot be opened is skipped, so a return of 0 can still
            // leave the list empty; attach tests for that.
            continue;
        }
        while (struct dirent *e = readdir(nss)) {
            ns_entry ns;
            if (parse_ns_name(e->d_name, &ns)) {
                out.push_back(ns);
            }
        }
        closedir(nss);
    }
    closedir(ctrls);
    return 0;
}

struct detach_ctx {
    bdev_unregister_cb cb;
    void *cb_arg;
    size_t left;
    int first_error;
};

// Counts one unregistration as finished and keeps the first error. The last call frees the context
// before calling back, hence the copy. The count is a plain integer, so calls must not overlap.
void detach_one_done(void *arg, int rc)
{
    auto *ctx = static_cast<detach_ctx *>(arg);
    if (rc != 0 && ctx->first_error == 0) {
        ctx->first_error = rc;
    }
    if (--ctx->left == 0) {
        detach_ctx copy = *ctx;
        delete ctx;
        copy.cb(copy.cb_arg, copy.first_error);
    }
}

int attach_namespaces(const char *name, const std::vector<ns_entry> &namespaces, controller &ctrl,
                      bdev_problem *problem)
{
    for (const ns_entry &ns : namespaces) {
        // For name "Nvme0", namespace 1 on node nvme0n1 becomes bdev "Nvme0n1".
        std::string bdev_name = std::string(name) + "n" + std::to_string(ns.nsid);
        std::string dev_path = g_dev_root + "/" + ns.dev_name;
        int rc = bdev_file_create(bdev_name.c_str(), dev_path.c_str(), 0, file_engine::uring,
                                  "nvme", problem);
        if (rc != 0) {
            // All or nothing: the bdevs already made are unregistered without waiting, and the
            // error from the failed creation is returned.
            for (const std::string &done : ctrl.bdev_names) {
                bdev_unregister_by_name(done.c_str(), "nvme", nullptr, nullptr);
            }
            return rc;
        }
        ctrl.bdev_names.push_back(bdev_name);
    }
    return 0;
}

} // namespace

// Written without the lock, and attach reads g_sysfs_root before locking, so this must not overlap
// an attach.
void bdev_nvme_set_paths(const char *sysfs_root, const char *dev_root)
{
    g_sysfs_root = sysfs_root;
    g_dev_root = dev_root;
}

int bdev_nvme_attach(const char *name, const char *trtype, const char *traddr,
                     bdev_problem *problem)
{
    if (strcasecmp(trtype, "PCIe") != 0) {
        bdev_problem_set(problem, "transport %s is not supported here (only PCIe)", trtype);
        return -ENOTSUP;
    }
    std::string addr = normalize_pci_address(traddr);
    std::string device_dir = g_sysfs_root + "/bus/pci/devices/" + addr;
    if (access(device_dir.c_str(), F_OK) != 0) {
        bdev_problem_set(problem, "no PCI device at %s", traddr);
        return -ENODEV;
    }
    if (!bound_to_kernel_nvme(device_dir)) {
        bdev_problem_set(problem, "the controller at %s is not bound to the kernel nvme driver",
                         traddr);
        return -ENODEV;
    }
    // Held until the controller is in the list, so two attaches cannot both find the same name
    // free.
    std::lock_guard<std::mutex> lock(g_ctrl_mu);
    for (const controller &c : g_controllers) {
        if (c.name == name) {
            bdev_problem_set(problem, "a controller named %s exists already", name);
            return -EEXIST;
        }
    }
    std::vector<ns_entry> namespaces;
    if (list_namespaces(device_dir, namespaces) != 0 || namespaces.empty()) {
        bdev_problem_set(problem, "the controller at %s has no namespace block device", traddr);
        return -ENODEV;
    }
    controller ctrl;
    ctrl.name = name;
    int rc = attach_namespaces(name, namespaces, ctrl, problem);
    if (rc == 0) {
        g_controllers.push_back(std::move(ctrl));
    }
    return rc;
}

int bdev_nvme_detach(const char *name, bdev_unregister_cb cb, void *cb_arg, bdev_problem *problem)
{
    // Allocated before the list changes, so running out of memory leaves the controller attached.
    auto *ctx = new (std::nothrow) detach_ctx{cb, cb_arg, 0, 0};
    if (ctx == nullptr) {
        bdev_problem_set(problem, "out of memory");
        return -ENOMEM;
    }
    controller ctrl;
    {
        // The lock covers only the list. It is released before unregistering because the callback
        // may run inside this function and could itself attach or detach, which would deadlock on
        // this mutex.
        std::lock_guard<std::mutex> lock(g_ctrl_mu);
        auto it = g_controllers.begin();
        while (it != g_controllers.end() && it->name != name) {
            ++it;
        }
        if (it == g_controllers.end()) {
            bdev_problem_set(problem, "no controller named %s", name);
            delete ctx;
            return -ENODEV;
        }
        ctrl = std::move(*it);
        g_controllers.erase(it);
    }
    // With two namespaces the count starts at 3. Even if both finish inside the loop it only drops
    // to 1, and the call after the loop brings it to 0. So a return of 0 means cb runs once the
    // rest finish, possibly before this function returns.
    ctx->left = ctrl.bdev_names.size() + 1;
    for (const std::string &b : ctrl.bdev_names) {
        if (bdev_unregister_by_name(b.c_str(), "nvme", detach_one_done, ctx) != 0) {
            detach_one_done(ctx, 0); /* already gone */
        }
    }
    detach_one_done(ctx, 0); /* the count started one high so no early finish */
    return 0;
}

void bdev_nvme_forget_all(void)
{
    std::lock_guard<std::mutex> lock(g_ctrl_mu);
    g_controllers.clear();
}
