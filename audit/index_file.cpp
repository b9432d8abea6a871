// Index file: "TLORVAN1", int32 dim, n, s1, s2, then the bases, the per-row
// projections (float32 under NONE, int8 codes under INT8), the scales, the
// residuals and the row norms, little-endian and packed. No rows.
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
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

// Writes all of data to fd; with retry, a write that a signal interrupted is
// repeated.
bool write_all(int fd, const void* data, uint64_t bytes, bool retry) {
    const char* p = static_cast<const char*>(data);
    while (bytes > 0) {
        const ssize_t w = ::write(fd, p, static_cast<size_t>(std::min<uint64_t>(bytes, uint64_t{1} << 30)));
        if (w < 0 && errno == EINTR && retry) continue;
        if (w <= 0) return false;
        p += w;
        bytes -= static_cast<uint64_t>(w);
    }
    return true;
}

// Writes count elements of T; a null array is only acceptable when empty.
template <class T>
bool write_array(int fd, const T* data, uint64_t count, bool retry) {
    if (count == 0) return true;
    if (data == nullptr) return false;
    return write_all(fd, data, count * sizeof(T), retry);
}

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

// Replacing a file. A save writes a new file beside the one it replaces,
// flushes it to disk and renames it over the old one: a save that fails
// leaves the old file as it was, and a load sees the old file or the new one,
// never a mix of both.

std::string directory_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string name_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

enum class Target { Missing, Regular, Other, Unknown };

// Follows path through its chain of symbolic links (a save replaces the file
// a link names, not the link) and tells what is at the end; st describes it.
Target resolve_target(std::string& path, struct stat& st) {
    std::vector<char> link(4096);
    for (int hop = 0; hop < 40; ++hop) {  // the kernel's own limit
        if (lstat(path.c_str(), &st) != 0) return errno == ENOENT ? Target::Missing : Target::Unknown;
        if (!S_ISLNK(st.st_mode)) return S_ISREG(st.st_mode) ? Target::Regular : Target::Other;
        const ssize_t len = readlink(path.c_str(), link.data(), link.size());
        if (len <= 0 || static_cast<size_t>(len) >= link.size()) return Target::Unknown;
        const std::string to(link.data(), static_cast<size_t>(len));
        path = to[0] == '/' ? to : directory_of(path) + to;
    }
    return Target::Unknown;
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

// The new file until it has replaced the target: closed and removed unless
// the rename took place.
class NewFile {
  public:
    NewFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
    ~NewFile() {
        if (fd_ >= 0) ::close(fd_);
        if (named_) ::unlink(path_.c_str());
    }
    NewFile(const NewFile&) = delete;
    NewFile& operator=(const NewFile&) = delete;
    bool close() {
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0;  // not repeated on EINTR: Linux has released fd already
    }
    bool rename_to(const std::string& target) {
        named_ = ::rename(path_.c_str(), target.c_str()) != 0;
        return !named_;
    }
    void remove() {
        ::unlink(path_.c_str());
        named_ = false;
    }

  private:
    std::string path_;
    int fd_;
    bool named_ = true;  // path_ still names the new file
};

// Gives the new file the old one's owner and group, or its group alone, where
// we may; otherwise it stays ours, as any new file would be.
void keep_owner(int fd, const struct stat& old) {
    struct stat mine {};
    if (fstat(fd, &mine) != 0 || (mine.st_uid == old.st_uid && mine.st_gid == old.st_gid)) return;
    if (fchown(fd, old.st_uid, old.st_gid) != 0) (void)fchown(fd, static_cast<uid_t>(-1), old.st_gid);
}

// The umask, read rather than set and restored: umask() would change it for a
// moment under every other thread that creates a file. Where it cannot be
// read, 077: a new file then stays its owner's alone, never more open than the
// umask meant it to be.
mode_t current_umask() {
    for (const char* status : {"/proc/thread-self/status", "/proc/self/status"}) {
        const int fd = ::open(status, O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        char text[1024];
        ssize_t len;
        do {
            len = ::read(fd, text, sizeof(text) - 1);
        } while (len < 0 && errno == EINTR);
        ::close(fd);
        if (len <= 0) continue;
        text[len] = '\0';
        const char* line = std::strstr(text, "\nUmask:");
        if (line == nullptr) continue;
        char* end = nullptr;
        const long mask = std::strtol(line + 7, &end, 8);
        if (end != line + 7 && mask >= 0 && mask <= 0777) return static_cast<mode_t>(mask);
    }
    return 077;
}

// Writes in place, as fopen(path, "wb") and fwrite would. A signal ends the
// save here: a FIFO without a reader may block for ever, and the signal is
// its caller's way out.
template <class Write>
bool write_in_place(const std::string& path, const Write& write) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    const bool ok = write(fd, false);
    return (::close(fd) == 0) && ok;
}

// Saves what write(fd, retry) writes to path. A regular file, or a path where
// there is none, is replaced in one rename; anything else (a device, a FIFO)
// is written in place as before, never replaced by a regular file.
template <class Write>
bool save_file(const std::string& path, const Write& write) {
    std::string target = path;
    struct stat old {};
    const Target kind = resolve_target(target, old);
    const std::string name = name_of(target);
    if (kind == Target::Other || kind == Target::Unknown || name.empty()) return write_in_place(path, write);
    // A file we may not write stays as it is, as it did when it was opened in place.
    if (kind == Target::Regular && faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) return false;

    const std::string dir = directory_of(target);
    std::string temp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temp = dir + "." + name.substr(0, 200) + "." + random_suffix();
        // Owner-only until it has its own mode: others who could open it now
        // would keep reading it once it holds the index.
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST && errno != EINTR) break;
    }
    if (fd < 0) {
        // No new file can be made in the directory, yet the old file may be
        // writable: it is written in place, as it always was.
        if (kind == Target::Regular && (errno == EACCES || errno == EPERM || errno == ENAMETOOLONG)) {
            return write_in_place(path, write);
        }
        return false;
    }
    NewFile file(temp, fd);
    // Before any byte is written: the old file's permission bits, or for a new
    // file those fopen would give it, 0666 less the umask. A new file whose
    // mode cannot be set keeps the owner-only one it was made with.
    if (kind == Target::Regular) keep_owner(fd, old);
    const mode_t mode = kind == Target::Regular ? old.st_mode & 0777 : 0666 & ~current_umask();
    if (fchmod(fd, mode) != 0 && kind == Target::Regular) return false;
    if (!write(fd, true)) return false;
    int synced;
    do {
        synced = ::fsync(fd);
    } while (synced != 0 && errno == EINTR);
    if (synced != 0 || !file.close()) return false;
    if (!file.rename_to(target)) {
        // The directory took the new file but refuses it in the old one's
        // place: another user's file in a sticky directory (EPERM), a mount
        // point (EBUSY), a security module (EACCES) or a file system that
        // takes no rename here (EXDEV). The old file, which we may write, is
        // written in place, as it always was; any other error keeps it whole.
        const int err = errno;
        if (kind != Target::Regular || (err != EPERM && err != EBUSY && err != EACCES && err != EXDEV)) return false;
        file.remove();
        return write_in_place(path, write);
    }
    // The rename itself reaches the disk with its directory. Past the rename
    // the new file is in place, so a failure here is not the save's.
    const int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        while (::fsync(dfd) != 0 && errno == EINTR) {
        }
        ::close(dfd);
    }
    return true;
}

}  // namespace

bool LorvaneL2::save_index(const std::string& path) const {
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

    return save_file(path, [&](int fd, bool retry) {
        char head[24];
        const int32_t header[4] = {dim, n, s1, s2};
        std::memcpy(head, kMagic, sizeof(kMagic));
        std::memcpy(head + sizeof(kMagic), header, sizeof(header));
        bool ok = write_all(fd, head, sizeof(head), retry);
        ok = ok && write_array(fd, P1_, a * d, retry);
        if (stage2) ok = ok && write_array(fd, P2_, b * d, retry);
        if (float_proj) {
            ok = ok && write_array(fd, pr1_f_, rows * a, retry);
            if (stage2) ok = ok && write_array(fd, pr2_f_, rows * b, retry);
        } else {
            ok = ok && write_array(fd, pr1_i8_, rows * a, retry);
            if (stage2) ok = ok && write_array(fd, pr2_i8_, rows * b, retry);
        }
        ok = ok && write_array(fd, scale1_, a, retry);
        if (stage2) ok = ok && write_array(fd, scale2_, b, retry);
        ok = ok && write_array(fd, e1_, rows, retry);
        if (stage2) ok = ok && write_array(fd, e2_, rows, retry);
        ok = ok && write_array(fd, vn_, rows, retry);
        return ok && write_array(fd, vn_eff_, rows, retry);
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

    File f(std::fopen(path.c_str(), "rb"));
    if (!f) return false;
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
