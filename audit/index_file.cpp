// Index file: "TLORVAN1", int32 dim, n, s1, s2, then the bases, the per-row
// projections (float32 under NONE, int8 codes under INT8), the scales, the
// residuals and the row norms, little-endian and packed. No rows.
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "index/array_util.h"
#include "index/code_scales.h"
#include "index/lorvane_l2.h"
#include "index/parallel.h"
#include "index/projection.h"

namespace taskel_lorvane {

namespace {

constexpr char kMagic[8] = {'T', 'L', 'O', 'R', 'V', 'A', 'N', '1'};
constexpr int32_t kMaxStage = 4096;

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

template <class T>
bool read_array(std::FILE* f, T* data, uint64_t count) {
    if (count == 0) return true;
    return std::fread(data, sizeof(T), count, f) == count;
}

// Whether a header is one the loader accepts: at least one row, a stage 1 of
// 1 to kMaxStage directions, a stage 2 of at most kMaxStage (0 or below: none)
// and dim of at least 1. The writer refuses every other header, so that no
// index writes a file that an index of its settings would refuse to read.
bool header_accepted(int32_t dim, int32_t n, int32_t s1, int32_t s2) {
    return n > 0 && s1 > 0 && s1 <= kMaxStage && dim > 0 && s2 <= kMaxStage;
}

// Byte length of the file for a header, under the reader's quantisation.
// 128-bit: dim and n reach 2^31 and stage sizes 2^12, so products reach ~2^75.
unsigned __int128 expected_length(int32_t dim, int32_t n, int32_t s1, int32_t s2, bool float_projections) {
    using u128 = unsigned __int128;
    const u128 d = static_cast<u128>(dim), rows = static_cast<u128>(n), a = static_cast<u128>(s1);
    const u128 proj_bytes = float_projections ? 4 : 1;
    u128 len = 24 + 4 * a * d + proj_bytes * rows * a + 4 * a + 12 * rows;
    if (s2 > 0) {
        const u128 b = static_cast<u128>(s2);
        len += 4 * b * d + proj_bytes * rows * b + 4 * b + 4 * rows;
    }
    return len;
}

// Whether stored values are ones a build can write. Scales come from
// max(m / 127 * 1.05, 1e-10): positive and finite. Residuals and norms are
// square roots: never below zero, though NaN for a row that holds a NaN. A
// file of the other quantisation read under this one, or a damaged one,
// rarely passes both.
bool scales_accepted(const float* scale, uint64_t count) {
    for (uint64_t j = 0; j < count; ++j) {
        if (!(scale[j] > 0.0f && scale[j] <= std::numeric_limits<float>::max())) return false;
    }
    return true;
}

// On the unit runner, which goes on with the threads it could start: a save
// or a load must not end the process for want of them, as an OpenMP region
// would.
bool row_values_accepted(const float* const* arrays, int count, int32_t n, int threads) {
    const Units units{n, 65536};
    std::vector<char> bad(static_cast<size_t>(units.count()), 0);
    for_each_unit(units.count(), threads, [&](int64_t u, int) {
        bool below = false;
        for (int a = 0; a < count; ++a) {
            const float* v = arrays[a];
            for (int64_t i = units.begin(u); i < units.end(u); ++i) below |= v[i] < 0.0f;
        }
        bad[static_cast<size_t>(u)] = below;
    });
    return std::find(bad.begin(), bad.end(), 1) == bad.end();
}

// Length of a regular file; -1 when it cannot be told (then nothing is trusted).
int64_t file_length(std::FILE* f) {
    struct stat st;
    if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    return static_cast<int64_t>(st.st_size);
}

// Saving. The target is opened as open(path, "wb") opens it, less O_TRUNC:
// the kernel follows the path, and its refusals are the save's. A regular
// file is then replaced in one rename by a new file written beside it and
// flushed to disk, where that new file can be given everything the old one
// has (owner, group, access ACL, mode): a failure then leaves the old file
// whole, and a load reads the old file or the new one, never a mix of both.
// Elsewhere the file is written in place through the descriptor, as open()
// and write() would write it.

constexpr char kAccessAcl[] = "system.posix_acl_access";

// A descriptor, closed when it goes.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset(other.fd_);
            other.fd_ = -1;
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1) {
        if (fd_ >= 0) {
            const int err = errno;
            ::close(fd_);
            errno = err;
        }
        fd_ = fd;
    }
    // Not repeated on EINTR: Linux has released the descriptor already.
    bool close() {
        const int fd = fd_;
        fd_ = -1;
        return fd < 0 || ::close(fd) == 0;
    }

  private:
    int fd_ = -1;
};

// The result of call(), made again for as long as a signal interrupts it
// (a call that returns -1 and EINTR).
template <class Call>
int retried(const Call& call) {
    int r;
    do {
        r = call();
    } while (r == -1 && errno == EINTR);
    return r;
}

int open_retry(const char* path, int flags, mode_t mode = 0) {
    return retried([&] { return ::open(path, flags, mode); });
}

bool fsync_retry(int fd) {
    return retried([fd] { return ::fsync(fd); }) == 0;
}

// The caller's hook for calls that may block (the Python layer releases the
// interpreter lock around them), and whether the index is still the one
// being written: while the hook lets other threads run, one of them may
// rebuild or reload it.
struct Waiting {
    const LorvaneL2::BlockingCall& run_blocking;
    const std::function<bool()>& unchanged;

    bool hooked() const { return static_cast<bool>(run_blocking); }
    // Runs call; false when the index changed meanwhile. The hook may throw.
    bool run(const std::function<void()>& call) const {
        if (!hooked()) {
            call();
            return true;
        }
        run_blocking(call);
        return unchanged();
    }
    // Whether a call that a signal interrupted is made again: the hook has
    // seen to the signal (a handler that raised left through it). Without a
    // hook the signal is the caller's way out of a wait.
    bool again_after_signal() const { return hooked(); }
};

// Where the bytes go. A regular file's write that a signal interrupted is
// repeated. A FIFO, pipe or device is written through a non-blocking
// descriptor: when it takes no more, the save waits for room through the
// hook, never while it reads the index's arrays, and goes on only if the
// index is unchanged.
class Output {
  public:
    Output(int fd, bool stream, const Waiting& waiting) : fd_(fd), stream_(stream), waiting_(waiting) {}

    bool put(const void* data, uint64_t bytes) const {
        const char* p = static_cast<const char*>(data);
        while (bytes > 0) {
            const ssize_t w = ::write(fd_, p, static_cast<size_t>(std::min<uint64_t>(bytes, uint64_t{1} << 30)));
            const int err = errno;
            if (w > 0) {
                p += w;
                bytes -= static_cast<uint64_t>(w);
                continue;
            }
            if (w == 0 || !(err == EINTR || (stream_ && (err == EAGAIN || err == EWOULDBLOCK)))) return false;
            if (!stream_) continue;
            if (err == EINTR && !waiting_.again_after_signal()) return false;
            if (!wait_for_room()) return false;
        }
        return true;
    }

  private:
    bool wait_for_room() const {
        int ready = 0, err = 0;
        const bool same = waiting_.run([&] {
            pollfd p{fd_, POLLOUT, 0};
            ready = ::poll(&p, 1, -1);
            err = errno;
        });
        return same && (ready >= 0 || (err == EINTR && waiting_.again_after_signal()));
    }

    int fd_;
    bool stream_;
    const Waiting& waiting_;
};

// Writes count elements of T; a null array is only acceptable when empty.
template <class T>
bool write_array(const Output& out, const T* data, uint64_t count) {
    if (count == 0) return true;
    if (data == nullptr) return false;
    return out.put(data, count * sizeof(T));
}

// The directory part and the last name of path as the kernel reads them
// ("a/b": "a" and "b"; "b": "." and "b"; "/b": "/" and "b"); the name is
// empty where path ends in a slash.
void split_path(const std::string& path, std::string& dir, std::string& name) {
    const size_t slash = path.rfind('/');
    dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    name = slash == std::string::npos ? path : path.substr(slash + 1);
}

bool entry_name(const std::string& name) { return !name.empty() && name != "." && name != ".."; }

// Whether name in dir is the regular file st describes.
bool names_file(int dir, const std::string& name, const struct stat& st) {
    struct stat e;
    return fstatat(dir, name.c_str(), &e, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(e.st_mode) && e.st_dev == st.st_dev &&
           e.st_ino == st.st_ino;
}

// The directory entry of the open regular file fd: the path's own last name,
// or else the name the kernel reports for the descriptor (the path went
// through a link, /dev/fd or /proc), either only where it names that very
// file.
bool entry_of(const std::string& path, int fd, const struct stat& st, Fd& dir, std::string& name) {
    std::vector<std::string> names{path};
    std::vector<char> link(PATH_MAX + 1);
    const ssize_t len = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link.data(), link.size());
    if (len > 0 && static_cast<size_t>(len) < link.size() && link[0] == '/') {
        names.emplace_back(link.data(), static_cast<size_t>(len));
    }
    for (const std::string& candidate : names) {
        std::string in, last;
        split_path(candidate, in, last);
        if (!entry_name(last)) continue;
        Fd d(open_retry(in.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (d && names_file(d.get(), last, st)) {
            dir = std::move(d);
            name = last;
            return true;
        }
    }
    return false;
}

// Twelve letters and digits from the kernel's random source, or, when it
// cannot give them, from the clock and the process. O_EXCL keeps even a
// guessed name safe; the randomness keeps others from taking it first.
std::string random_suffix() {
    static std::atomic<uint64_t> calls{0};
    uint64_t v = 0;
    if (getrandom(&v, sizeof v, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof v)) {
        v = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
            (static_cast<uint64_t>(getpid()) << 40) ^ (calls.fetch_add(1) * 0x9e3779b97f4a7c15ull);
    }
    static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string out;
    for (int i = 0; i < 12; ++i, v /= 36) out += kChars[v % 36];
    return out;
}

// The new file beside the target, named relative to the directory (so that a
// path near PATH_MAX still takes it): closed and removed unless it was
// renamed into place.
class NewFile {
  public:
    NewFile(int dir, std::string name, int fd) : dir_(dir), name_(std::move(name)), fd_(fd) {}
    ~NewFile() { remove(); }
    NewFile(const NewFile&) = delete;
    NewFile& operator=(const NewFile&) = delete;
    int fd() const { return fd_.get(); }
    bool close() { return fd_.close(); }
    bool rename_to(const std::string& target) {
        if (::renameat(dir_, name_.c_str(), dir_, target.c_str()) != 0) return false;
        named_ = false;
        return true;
    }
    void remove() {
        fd_.reset();
        if (!named_) return;
        const int err = errno;
        ::unlinkat(dir_, name_.c_str(), 0);
        errno = err;
        named_ = false;
    }

  private:
    int dir_;
    std::string name_;
    Fd fd_;
    bool named_ = true;
};

// Creates a file beside name in dir under a name of its own; -1 and errno
// when the directory takes none.
int create_beside(int dir, const std::string& name, mode_t mode, std::string& temp) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        temp = "." + name.substr(0, 200) + "." + random_suffix();
        const int fd = ::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd >= 0 || (errno != EEXIST && errno != EINTR)) return fd;
    }
    return -1;
}

// A disk or quota that is full, or failing. Written in place instead, the
// file would most likely be left cut off: the save is refused.
bool no_room(int err) { return err == ENOSPC || err == EDQUOT || err == EIO; }

// Whether create_beside's failure says that the directory takes no new file
// (no write permission, read-only, a security module), where the target
// itself may still be written; otherwise (no room, no free name, a signal)
// the save is refused.
bool takes_no_new_file(int err) { return !no_room(err) && err != EEXIST && err != EINTR; }

// The rename makes its way to the disk with the directory. Past the rename
// the new file is in place, so a failure here is not the save's.
void sync_directory(int dir) {
    const Fd d(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (d) (void)fsync_retry(d.get());
}

// The access ACL of fd, empty where it has none (or its file system keeps
// none); false when it cannot be read.
bool access_acl(int fd, std::string& acl) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        acl.clear();
        const ssize_t size = fgetxattr(fd, kAccessAcl, nullptr, 0);
        if (size < 0) return errno == ENODATA || errno == ENOTSUP;
        acl.resize(static_cast<size_t>(size));
        const ssize_t got = fgetxattr(fd, kAccessAcl, acl.data(), acl.size());
        if (got >= 0) {
            acl.resize(static_cast<size_t>(got));
            return true;
        }
        if (errno != ERANGE) return false;  // ERANGE: the ACL grew meanwhile
    }
    return false;
}

// Gives the new file, made owner-only (0600), the old one's owner and group,
// then its access ACL (or none, where the directory's default ACL gave it
// one), then its mode: at no step can anyone open it whom the old file keeps
// out. True only when the new file then has all four as the old one has them
// (the kernel may refuse a group, or drop a setgid bit).
bool take_access(int fd, int old_fd, const struct stat& old) {
    struct stat st;
    std::string acl, now;
    if (fstat(fd, &st) != 0) return false;
    if ((st.st_uid != old.st_uid || st.st_gid != old.st_gid) && fchown(fd, old.st_uid, old.st_gid) != 0) return false;
    if (!access_acl(old_fd, acl)) return false;
    if (!acl.empty() ? fsetxattr(fd, kAccessAcl, acl.data(), acl.size(), 0) != 0
                     : fremovexattr(fd, kAccessAcl) != 0 && errno != ENODATA && errno != ENOTSUP) {
        return false;
    }
    if (fchmod(fd, old.st_mode & 07777) != 0 || fstat(fd, &st) != 0 || !access_acl(fd, now)) return false;
    errno = EPERM;
    return st.st_uid == old.st_uid && st.st_gid == old.st_gid && (st.st_mode & 07777) == (old.st_mode & 07777) &&
           now == acl;
}

// The blocking open(path, flags): a FIFO waits for its reader, as open()
// waits. Through the hook, a signal's interruption is followed by another
// try; an empty result when it failed or the index changed meanwhile.
Fd open_waiting(const std::string& path, const Waiting& waiting, int flags) {
    for (;;) {
        Fd fd;
        int err = 0;
        const bool same = waiting.run([&] {
            const int opened = ::open(path.c_str(), flags, 0666);
            err = errno;
            fd.reset(opened);
        });
        if (!same) return Fd();
        if (fd || err != EINTR || !waiting.again_after_signal()) {
            errno = err;
            return fd;
        }
    }
}

// Opens path for writing as open(path, O_WRONLY | O_CREAT | extra) does; a
// FIFO without a reader is waited for.
Fd open_creating(const std::string& path, const Waiting& waiting, int extra = 0) {
    Fd fd(open_retry(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | extra, 0666));
    if (fd || (errno != ENXIO && errno != EAGAIN && errno != EWOULDBLOCK)) return fd;
    return open_waiting(path, waiting, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | extra);
}

// Writes through fd, the target itself. A regular file is emptied first, as
// O_TRUNC would empty it, so that a failure can leave it cut off; anything
// else is written as it comes, without blocking.
template <class Write>
bool write_in_place(Fd fd, const struct stat& st, const Waiting& waiting, const Write& write) {
    const bool stream = !S_ISREG(st.st_mode);
    const int flags = fcntl(fd.get(), F_GETFL);
    if (flags >= 0) (void)fcntl(fd.get(), F_SETFL, stream ? flags | O_NONBLOCK : flags & ~O_NONBLOCK);
    if (!stream && retried([&] { return ::ftruncate(fd.get(), 0); }) != 0) return false;
    const bool ok = write(Output(fd.get(), stream, waiting));
    return fd.close() && ok;
}

enum class Outcome { Saved, Failed, Again };

Outcome outcome(bool saved) { return saved ? Outcome::Saved : Outcome::Failed; }

// Writes a new file at path in place, created as open(path, "wb") creates it.
template <class Write>
Outcome create_in_place(const std::string& path, const Waiting& waiting, const Write& write) {
    Fd fd = open_creating(path, waiting, O_TRUNC);
    struct stat st;
    if (!fd || fstat(fd.get(), &st) != 0) return Outcome::Failed;
    return outcome(write_in_place(std::move(fd), st, waiting, write));
}

// A path where nothing is. The new file is made in the path's directory
// under a name of its own, with the mode open() would ask for, so the kernel
// gives it what it gives any new file there (the umask, or the directory's
// default ACL, and a setgid directory's group); it is then written, flushed
// and renamed to the path. Empty: the path ends in a link to nothing, which
// the caller opens through the kernel.
template <class Write>
std::optional<Outcome> save_new(const std::string& path, const Waiting& waiting, const Write& write) {
    std::string in, name;
    split_path(path, in, name);
    if (!entry_name(name)) return create_in_place(path, waiting, write);  // open() answers
    const Fd dir(open_retry(in.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return Outcome::Failed;
    struct stat st;
    if (fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode)) return std::nullopt;
        return Outcome::Again;  // made meanwhile
    }
    if (errno != ENOENT) return Outcome::Failed;
    std::string temp;
    const int made = create_beside(dir.get(), name, 0666, temp);
    if (made < 0) {
        // A directory that takes no such name (or a security module's
        // refusal): the kernel decides, as for open().
        if (!takes_no_new_file(errno)) return Outcome::Failed;
        return create_in_place(path, waiting, write);
    }
    NewFile file(dir.get(), temp, made);
    if (!write(Output(file.fd(), false, waiting)) || !fsync_retry(file.fd()) || !file.close() ||
        !file.rename_to(name)) {
        return Outcome::Failed;
    }
    sync_directory(dir.get());
    return Outcome::Saved;
}

// Replaces the regular file fd, named name in dir, by a new file written
// beside it; writes it in place where the new file could not have all the
// old one has, or could not be made or renamed over it.
template <class Write>
Outcome replace(Fd fd, const struct stat& old, const Fd& dir, const std::string& name, const Waiting& waiting,
                const Write& write) {
    std::string temp;
    const int made = create_beside(dir.get(), name, 0600, temp);
    if (made < 0) {
        // A directory that takes no new file (no write permission, read-only,
        // a security module) still lets the file itself be written.
        if (!takes_no_new_file(errno)) return Outcome::Failed;
        return outcome(write_in_place(std::move(fd), old, waiting, write));
    }
    NewFile file(dir.get(), temp, made);
    if (!take_access(file.fd(), fd.get(), old)) {
        if (no_room(errno)) return Outcome::Failed;
        file.remove();
        return outcome(write_in_place(std::move(fd), old, waiting, write));
    }
    if (!write(Output(file.fd(), false, waiting)) || !fsync_retry(file.fd()) || !file.close()) return Outcome::Failed;
    if (!names_file(dir.get(), name, old)) return Outcome::Again;  // replaced meanwhile
    if (!file.rename_to(name)) {
        // Refused in the old file's place: another user's file in a sticky
        // directory (EPERM), a mount point (EBUSY), a security module
        // (EACCES), a file system that takes no rename here (EXDEV) or was
        // made read-only meanwhile. Any other error keeps the old file whole.
        const int err = errno;
        if (err != EPERM && err != EBUSY && err != EACCES && err != EXDEV && err != EROFS) return Outcome::Failed;
        file.remove();
        return outcome(write_in_place(std::move(fd), old, waiting, write));
    }
    sync_directory(dir.get());
    return Outcome::Saved;
}

template <class Write>
Outcome save_attempt(const std::string& path, const Waiting& waiting, const Write& write) {
    Fd fd(open_retry(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    struct stat st {};
    bool reopen = true;
    if (fd) {
        if (fstat(fd.get(), &st) != 0) return Outcome::Failed;
        // Opened again with O_CREAT, as open(path, "wb") opens it: the kernel
        // then applies its checks of another user's regular file or FIFO in
        // a sticky directory (fs.protected_regular, fs.protected_fifos).
        reopen = S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode);
    } else if (errno == ENOENT) {
        const std::optional<Outcome> made = save_new(path, waiting, write);
        if (made) return *made;
    } else if (errno != ENXIO && errno != EAGAIN && errno != EWOULDBLOCK) {
        return Outcome::Failed;  // ENXIO: a FIFO without a reader; EAGAIN: a lease
    }
    if (reopen) {
        Fd again = open_creating(path, waiting);
        struct stat now;
        if (!again || fstat(again.get(), &now) != 0) return Outcome::Failed;
        if (fd && (now.st_dev != st.st_dev || now.st_ino != st.st_ino)) return Outcome::Again;
        fd = std::move(again);
        st = now;
    }
    // A file with other names keeps them (a rename would part them from it),
    // a deleted one has no name to rename to, and a write decides what stays
    // of a setuid or setgid bit.
    Fd dir;
    std::string name;
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || (st.st_mode & (S_ISUID | S_ISGID)) != 0 ||
        !entry_of(path, fd.get(), st, dir, name)) {
        return outcome(write_in_place(std::move(fd), st, waiting, write));
    }
    return replace(std::move(fd), st, dir, name, waiting, write);
}

// Saves what write(output) writes to path; a few more attempts where what is
// at path changed while the save looked at it.
template <class Write>
bool save_file(const std::string& path, const Waiting& waiting, const Write& write) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        const Outcome o = save_attempt(path, waiting, write);
        if (o != Outcome::Again) return o == Outcome::Saved;
    }
    return false;
}

}  // namespace

bool LorvaneL2::save_index(const std::string& path, const BlockingCall& run_blocking) const {
    if (!built_) return false;
    const int32_t dim = config_.dim, n = n_, s1 = config_.stage1_dim, s2 = config_.stage2_dim;
    // Checked before any file is made: a file already at path stays as it was.
    if (!header_accepted(dim, n, s1, s2)) return false;
    const bool stage2 = s2 > 0;
    const bool float_proj = config_.quant == QuantMode::NONE;
    const uint64_t rows = n > 0 ? static_cast<uint64_t>(n) : 0;
    const uint64_t a = s1 > 0 ? static_cast<uint64_t>(s1) : 0;
    const uint64_t b = stage2 ? static_cast<uint64_t>(s2) : 0;
    const uint64_t d = dim > 0 ? static_cast<uint64_t>(dim) : 0;

    // Refuse before creating the file when an array the layout needs is missing.
    auto present = [](const void* p, uint64_t count) { return count == 0 || p != nullptr; };
    bool complete = present(P1_, a * d) && present(scale1_, a) && present(e1_, rows) && present(vn_, rows) &&
                    present(vn_eff_, rows) &&
                    (float_proj ? present(pr1_f_, rows * a) : present(pr1_i8_, rows * a));
    if (stage2) {
        complete = complete && present(P2_, b * d) && present(scale2_, b) && present(e2_, rows) &&
                   (float_proj ? present(pr2_f_, rows * b) : present(pr2_i8_, rows * b));
    }
    if (!complete) return false;
    // Nor values the loader would refuse (an inf scale from a caller's basis
    // whose projections overflow).
    const float* per_row[4] = {e1_, vn_, vn_eff_, e2_};
    if (!scales_accepted(scale1_, a) || (stage2 && !scales_accepted(scale2_, b)) ||
        !row_values_accepted(per_row, stage2 ? 4 : 3, n, team_size(config_.n_threads))) {
        return false;
    }

    // Each wait through the hook may let another thread rebuild, reload or
    // attach to this index: the save goes on only with the arrays it began.
    const uint64_t version = data_version_;
    const std::function<bool()> unchanged = [this, version] { return built_ && data_version_ == version; };
    const Waiting waiting{run_blocking, unchanged};
    return save_file(path, waiting, [&](const Output& out) {
        char head[24];
        const int32_t header[4] = {dim, n, s1, s2};
        std::memcpy(head, kMagic, sizeof(kMagic));
        std::memcpy(head + sizeof(kMagic), header, sizeof(header));
        bool ok = out.put(head, sizeof(head));
        ok = ok && write_array(out, P1_, a * d);
        if (stage2) ok = ok && write_array(out, P2_, b * d);
        if (float_proj) {
            ok = ok && write_array(out, pr1_f_, rows * a);
            if (stage2) ok = ok && write_array(out, pr2_f_, rows * b);
        } else {
            ok = ok && write_array(out, pr1_i8_, rows * a);
            if (stage2) ok = ok && write_array(out, pr2_i8_, rows * b);
        }
        ok = ok && write_array(out, scale1_, a);
        if (stage2) ok = ok && write_array(out, scale2_, b);
        ok = ok && write_array(out, e1_, rows);
        if (stage2) ok = ok && write_array(out, e2_, rows);
        ok = ok && write_array(out, vn_, rows);
        return ok && write_array(out, vn_eff_, rows);
    });
}

bool LorvaneL2::load_index(const std::string& path) {
    // The owner of the earlier rows is released when the load is over (this
    // local is the first to be made, so the last to go): its release can run
    // code that uses the index again, which must find the index whole.
    const std::shared_ptr<const void> previous_owner = std::move(rows_owner_);  // leaves rows_owner_ empty
    ++data_version_;
    release_derived_arrays();
    // The file holds no rows: rows of an earlier build no longer describe the
    // loaded arrays, so exact scoring waits for attach_rows.
    rows_u8_ = nullptr;
    release_array(rows_f32_);
    rows_f32_count_ = 0;
    f32_byte_values_ = false;
    release_array(owned_u8_);
    f32_for_build_ = false;
    built_ = false;

    // Opened without waiting: a FIFO opens at once and, like anything but a
    // regular file, whose length the checks below need, is refused.
    Fd fd(open_retry(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    struct stat st;
    if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    const int flags = fcntl(fd.get(), F_GETFL);
    if (flags >= 0) (void)fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    File f(fdopen(fd.get(), "rb"));
    if (!f) return false;
    (void)fd.release();
    std::FILE* in = f.get();
    char magic[8];
    if (std::fread(magic, 1, sizeof(magic), in) != sizeof(magic)) return false;
    if (std::memcmp(magic, kMagic, sizeof(kMagic)) != 0) return false;
    int32_t header[4];
    if (std::fread(header, sizeof(int32_t), 4, in) != 4) return false;
    const int32_t dim = header[0], n = header[1], s1 = header[2], s2 = header[3];
    if (!header_accepted(dim, n, s1, s2)) return false;

    config_.dim = dim;
    n_ = n;
    // The file does not say which path summed its norms: under NONE it may
    // have been the float path's index-order sums.
    exclusion_basis_.norm_chain = config_.quant == QuantMode::NONE ? static_cast<double>(dim) : 0.0;
    config_.stage1_dim = s1;
    config_.stage2_dim = s2;

    const bool stage2 = s2 > 0;
    const bool float_proj = config_.quant == QuantMode::NONE;
    // Nothing is allocated for data the file does not hold: a hostile header
    // cannot make us reserve gigabytes for a file of a few bytes.
    const int64_t have = file_length(in);
    const unsigned __int128 length = expected_length(dim, n, s1, s2, float_proj);
    if (have < 0 || static_cast<unsigned __int128>(have) < length) return false;
    // The file records no quantisation. One whose length is exactly that of
    // the other mode's layout for this header was written under that mode:
    // read under this one (float projections taken for codes), it would load
    // and answer wrongly. Longer files of this mode's layout still load.
    const unsigned __int128 other_length = expected_length(dim, n, s1, s2, !float_proj);
    if (static_cast<unsigned __int128>(have) == other_length && other_length != length) return false;

    const uint64_t rows = static_cast<uint64_t>(n), a = static_cast<uint64_t>(s1), d = static_cast<uint64_t>(dim);
    const uint64_t b = stage2 ? static_cast<uint64_t>(s2) : 0;
    P1_ = new_array<float>(static_cast<int64_t>(a * d));
    if (stage2) P2_ = new_array<float>(static_cast<int64_t>(b * d));
    scale1_ = new_array<float>(static_cast<int64_t>(a));
    if (stage2) scale2_ = new_array<float>(static_cast<int64_t>(b));
    e1_ = new_array<float>(static_cast<int64_t>(rows));
    if (stage2) e2_ = new_array<float>(static_cast<int64_t>(rows));
    vn_ = new_array<float>(static_cast<int64_t>(rows));
    vn_eff_ = new_array<float>(static_cast<int64_t>(rows));

    bool ok = read_array(in, P1_, a * d);
    if (stage2) ok = read_array(in, P2_, b * d) && ok;
    if (float_proj) {
        pr1_f_ = new_array<float>(static_cast<int64_t>(rows * a));
        ok = read_array(in, pr1_f_, rows * a) && ok;
        if (stage2) {
            pr2_f_ = new_array<float>(static_cast<int64_t>(rows * b));
            ok = read_array(in, pr2_f_, rows * b) && ok;
        }
    } else {
        pr1_i8_ = new_array<int8_t>(static_cast<int64_t>(rows * a));
        ok = read_array(in, pr1_i8_, rows * a) && ok;
        if (stage2) {
            pr2_i8_ = new_array<int8_t>(static_cast<int64_t>(rows * b));
            ok = read_array(in, pr2_i8_, rows * b) && ok;
        }
    }
    ok = read_array(in, scale1_, a) && ok;
    if (stage2) ok = read_array(in, scale2_, b) && ok;
    ok = ok && scales_accepted(scale1_, a) && (!stage2 || scales_accepted(scale2_, b));

    if (config_.scan_int8 && float_proj && ok) {
        // The file keeps only the float projections; the codes are made again
        // from them by the build's own rule, under scales that cover them (a
        // file written without scan codes holds the byte calibration's).
        const int threads = team_size(config_.n_threads);
        pr1_i8_ = new_array<int8_t>(static_cast<int64_t>(rows * a));
        code_covered(pr1_f_, n, s1, scale1_, pr1_i8_, threads);
        if (stage2) {
            pr2_i8_ = new_array<int8_t>(static_cast<int64_t>(rows * b));
            code_covered(pr2_f_, n, s2, scale2_, pr2_i8_, threads);
        }
    }

    ok = read_array(in, e1_, rows) && ok;
    if (stage2) ok = read_array(in, e2_, rows) && ok;
    ok = read_array(in, vn_, rows) && ok;
    ok = read_array(in, vn_eff_, rows) && ok;
    f.reset();
    const float* per_row[4] = {e1_, vn_, vn_eff_, e2_};
    ok = ok && row_values_accepted(per_row, stage2 ? 4 : 3, n, team_size(config_.n_threads));
    if (ok) refresh_exclusion_basis();
    built_ = ok;
    return built_;
}

}  // namespace taskel_lorvane
