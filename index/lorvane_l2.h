#pragma once
// LorvaneL2: the index. Rows are projected onto a stage-1 basis (and a stage-2
// basis when stage2_dim > 0); a query is answered by a Cauchy-Schwarz bound on
// those projections, cut to the best k1 and k2 rows, and exact re-scoring.
//
// Shapes: dim = config().dim, s1 = stage1_dim, s2 = stage2_dim, n = num_vectors().
// Rows are row-major, row i at i*dim.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audit/audit_records.h"
#include "index/exclusion.h"
#include "index/export.h"
#include "index/index_config.h"
#include "index/search_result.h"

namespace taskel_lorvane {

struct SampleRows;

class SpeedEngine;

class TL_API LorvaneL2 {
  public:
    // Copies config; raises stage2_dim in 1..stage1_dim to min(stage1_dim + 1, dim).
    // Throws std::invalid_argument naming the setting for a metric, quant or
    // basis that is no member of its enumeration, dim < 1, k < 1, negative
    // k1_min/k2_min/k2_max/stage1_dim, negative or NaN fractions.
    explicit LorvaneL2(const Config& config);
    ~LorvaneL2();
    LorvaneL2(const LorvaneL2&) = delete;
    LorvaneL2& operator=(const LorvaneL2&) = delete;

    int32_t num_vectors() const { return n_; }
    int32_t dim() const { return config_.dim; }
    const Config& config() const { return config_; }
    double build_seconds() const { return build_seconds_; }
    bool built() const { return built_; }

    // Builds from n rows of dim bytes. The rows are borrowed: they must stay
    // valid and unchanged until the next build or the index's destruction
    // (swap_rows_owner() can tie an owner to them).
    void build(const uint8_t* rows, int32_t n);
    // Builds from n rows of dim floats; the rows are copied and re-encoded as
    // bytes u = (x + 1) * 127.5 truncated to 0..255. Under COSINE with NONE the
    // float rows are projected and scored; otherwise their bytes are, which
    // the L2 distance reads.
    void build_float32(const float* rows, int32_t n);
    // Takes the caller's bases (s1 x dim, and s2 x dim or null) unchanged and
    // projects every row again. No effect on an index that is not built.
    void set_basis(const float* P1, const float* P2);

    // Upper bound of row's inner product with the prepared query for a stage
    // (1: stage 1, anything else: stage 2); pq holds the stage's projected query.
    float ub_raw(int32_t row, int32_t stage, const float* pq, float qr, float qm) const;
    // Exact score of row against q (dim floats): squared L2 distance on the byte
    // rows, or cosine similarity, by config().metric.
    float exact_score(int32_t row, const float* q) const;

    // Two-stage search for config().k rows. qnorm_hint: empty, or the query's
    // norm in element 0. audit: collect the audit lists of the pruned rows.
    SearchResult search(const float* q, const std::vector<float>& qnorm_hint, bool audit) const;
    SearchResult search(const float* q, const std::vector<float>& qnorm_hint) const;
    SearchResult search(const float* q) const;
    // Scores every row exactly; "exact_global".
    SearchResult search_exact(const float* q, const std::vector<float>& qnorm_hint) const;
    SearchResult search_exact(const float* q) const;
    // nq queries (nq x dim floats) -> nq x k ids, query-major, -1 where a query
    // has fewer than k results. Empty when not built, nq <= 0 or k <= 0.
    std::vector<int32_t> search_batch(const float* queries, int32_t nq, int32_t k) const;

    AuditedSearchResult search_audited(const float* q, int64_t k, int64_t max_audit_records) const;
    std::string audit_json(const float* q, int64_t k, int64_t max_audit_records) const;
    CommitmentResult search_with_commitment(const float* q, int64_t k, int64_t max_sample) const;

    // Runs a call that may block; the Python layer releases the interpreter
    // lock around it. It may throw (a signal handler's exception), which then
    // leaves save_index.
    using BlockingCall = std::function<void(const std::function<void()>&)>;
    // Writes the index file to path; false, making no file, when the index is
    // not built or holds values that load_index refuses. Otherwise it succeeds
    // or is refused (false, nothing changed) as open(path, "wb") and the same
    // writes would be: the kernel follows the path, links, /dev/fd and /proc
    // included. The file ends with the owner, group, mode and access ACL such
    // an open leaves: an existing file's own, or, for a new one, what the
    // kernel gives a new file there. A new file, and a regular file that a new
    // file beside it can be given all of that, are replaced in one rename by a
    // file written beside them and flushed to disk: a failure leaves the old
    // file whole, and a load reads the old file or the new one. Elsewhere the
    // file is written in place, and a failure can leave it cut off: a file
    // with other hard links, a deleted or setuid or setgid one, one whose
    // owner, group or ACL the saver may not give, one in a directory that
    // takes no new file or refuses the rename (a sticky directory, a mount
    // point); a full disk or quota refuses the save instead. FIFOs, pipes and
    // devices are written in place. run_blocking, when given, runs each call
    // that waits (the open of a FIFO that has no reader yet, a wait for room in
    // a pipe), after which a signal's interruption is retried; the save returns
    // false if the index changed meanwhile. Without it, a signal that
    // interrupts such a wait ends the save.
    bool save_index(const std::string& path, const BlockingCall& run_blocking = {}) const;
    // Reads an index file; anything but a regular file is refused at once.
    bool load_index(const std::string& path);

    // A loaded index holds no rows; these give it its corpus back (n must equal
    // num_vectors(), rows are dim wide). Rows are taken only when every row has,
    // bit for bit, the norm the index holds for it (a NaN norm matches a NaN),
    // as the build would compute it from them. attach_rows_u8 borrows like
    // build. attach_rows_f32 first tries build_float32's conversion for this
    // index (the float rows under COSINE with NONE, the bytes (x + 1) * 127.5
    // otherwise) and then copies and re-encodes like build_float32 and returns
    // false; failing that, when as_bytes is given, it calls it once for the
    // same rows cast to bytes (as the caller's build would have cast them) and
    // borrows those like attach_rows_u8, returning true. Nothing is projected
    // again. Throw std::invalid_argument, changing nothing, on an index that is
    // not built, a row count other than num_vectors(), or rows whose norms are
    // not the index's; std::runtime_error, attaching nothing, when as_bytes
    // changed the index (a build, load, set_basis or attach it ran).
    void attach_rows_u8(const uint8_t* rows, int32_t n);
    bool attach_rows_f32(const float* rows, int32_t n, const std::function<const uint8_t*()>& as_bytes = {});
    // Whether exact scoring has rows to read.
    bool has_rows() const { return rows_u8_ != nullptr; }
    // Ties the lifetime of the borrowed rows of a build or attach to an owner
    // (the Python layer passes the bytes or array object) and returns the owner
    // it replaces. The caller releases that one only once the index holds its
    // new rows: releasing it can run code (a Python finalizer) that uses the
    // index again, which must find the index whole. The owner is kept until
    // the next swap or load, or the destructor.
    std::shared_ptr<const void> swap_rows_owner(std::shared_ptr<const void> owner) {
        rows_owner_.swap(owner);
        return owner;
    }

    // Runs the stage-1 bound scan on an OpenCL device (float projections only).
    bool enable_gpu_stage1(const std::string& opencl_lib);

    // Read-only views of the stored arrays (null when absent).
    const float* basis1_data() const { return P1_; }
    const float* basis2_data() const { return P2_; }
    const float* residuals1_data() const { return e1_; }
    const float* residuals2_data() const { return e2_; }

  private:
    // Tests and the other subsystems' sources that need the raw members.
    friend struct LorvaneL2Internals;

    // Device stage-1 scan of this index's own data: writes the n stage-1 keys
    // to out and returns true, or returns false (the CPU scan then runs).
    // Called with gpu_mutex_ held.
    bool device_stage1_scan(const float* pq1, float qr1, float qm1, float qn2, float* out) const;
    // Throws std::runtime_error when the index has no rows to score exactly.
    void require_rows() const;
    // Releases the bases, scales, projections, residuals and norms (not the
    // rows or their float copy).
    void release_derived_arrays();
    // Whether the exact score reads the float copy (cosine over float rows)
    // rather than the byte rows.
    bool scores_float_rows() const;
    // exact_score of rows ids[0..3] into out[0..3], bit for bit.
    void exact_scores4(const int32_t* ids, const float* q, float* out) const;

    // Stage-1 survivors computed ahead (by a batch's shared scan): the k1 cut,
    // the number of rows whose stage-1 key is NaN and, when not null, each
    // survivor's stage-2 pair (key and id, as the search forms it). The search
    // works in both arrays in place (it may reorder them). With pool2, the
    // caller has made the stage-2 cut too (its pairs, in any order; survivors
    // and keys2 are then not read). With ids_only, the caller reads only the
    // result's ids: the pruning counters are left at zero.
    struct Stage1Given {
        uint64_t* survivors;
        int64_t nan_rows;
        uint64_t* keys2;
        uint64_t* pool2 = nullptr;
        bool ids_only = false;
    };
    // search() itself; with `given`, the stage-1 scan and cut are taken from it.
    SearchResult search_impl(const float* q, const std::vector<float>& qnorm_hint, bool audit,
                             const Stage1Given* given) const;
    // Whether search_batch may share one stage-1 scan among several queries.
    bool can_share_stage1() const;
    // Searches nq (at most 16) queries on the calling thread with one shared
    // stage-1 scan; writes k ids per query to out as search_batch does. With
    // sample (the 512-bit scan only), the bands sample its rows.
    void search_group(const float* queries, int nq, int32_t k, int32_t* out, const SampleRows* sample) const;

    Config config_;
    const uint8_t* rows_u8_ = nullptr;
    int32_t n_ = 0;
    bool built_ = false;
    double build_seconds_ = 0.0;
    float* P1_ = nullptr;
    float* P2_ = nullptr;
    float* rows_f32_ = nullptr;
    uint8_t* owned_u8_ = nullptr;
    int8_t* pr1_i8_ = nullptr;
    int8_t* pr2_i8_ = nullptr;
    float* pr1_f_ = nullptr;
    float* pr2_f_ = nullptr;
    float* scale1_ = nullptr;
    float* scale2_ = nullptr;
    float* e1_ = nullptr;
    float* e2_ = nullptr;
    float* vn_ = nullptr;
    float* vn_eff_ = nullptr;
    mutable std::mutex gpu_mutex_;
    bool gpu_stage1_enabled_ = false;
    SpeedEngine* gpu_engine_ = nullptr;

    // Row count that rows_f32_ holds (it may outlive a build: see build()).
    int64_t rows_f32_count_ = 0;
    // Keeps the borrowed rows alive (see swap_rows_owner).
    std::shared_ptr<const void> rows_owner_;
    // Incremented whenever the rows, bases or per-row arrays change (build,
    // set_basis, load_index, attach); the device stage-1 data remember the
    // version they were uploaded from.
    uint64_t data_version_ = 0;
    // Version and owner token of this index's device stage-1 upload (guarded
    // by gpu_mutex_).
    mutable uint64_t gpu_stage1_version_ = 0;
    mutable uint64_t gpu_stage1_token_ = 0;

    // Set by build_float32 (and attach_rows_f32's copy) just before build runs:
    // the float copy then describes the rows being built. build clears it and
    // drops a float copy it did not get this way.
    bool f32_for_build_ = false;

    // What the exclusion test needs to know of the stage-1 basis and the row
    // norms; refresh_exclusion_basis() measures it whenever the basis or
    // the norms change (build, set_basis, load_index). Its norm_chain is not
    // measured but set: the build sets it by its path, set_basis widens it by
    // its own, load_index, which cannot tell the writer's path, takes the
    // float path's under NONE, and byte rows attached may narrow it again.
    ExclusionBasis exclusion_basis_;
    void refresh_exclusion_basis();
    // Rows of which the stage-1 bound says nothing, ascending: under
    // normalisation, rows it left unscaled (a norm at or below the floor, so
    // at most sqrt(1e-10)) and rows of no finite norm. Their residual is taken
    // against a unit norm they do not have, while their exact cosine
    // normalises them, so no search counts, lists or samples them as
    // excluded. So are float rows whose squared norm fell to 0 in float
    // while they hold values that are not 0. Rows of zeros are not among
    // them: their exact cosine is 0, which their bound (the query's residual
    // and the margin) never falls below. Refreshed with exclusion_basis_
    // (and when float rows are attached).
    std::vector<int32_t> unscaled_rows_;
    // Whether the float copy holds byte values that the build converted
    // (a PCA_CORPUS build from bytes); their index-order sums are exact up to
    // 258 values.
    bool f32_byte_values_ = false;
    double float_norm_chain() const;
    // Whether build_float32 projects its rows as floats (the float path):
    // under NONE for COSINE, whose exact scores read the float rows. Under
    // L2 the distance reads the bytes, so the rows are projected as those
    // bytes, as under INT8.
    bool builds_float_rows_as_floats() const;
    // Whether the build and set_basis project the float copy rather than the
    // bytes: build_float32's rows as above, and a float copy of byte values
    // (a PCA_CORPUS build from bytes) under NONE.
    bool projects_float_copy() const;
    // Rows of byte values this long have exact sums of squares in any order
    // (every partial sum is an integer below 2^24).
    static constexpr int32_t kExactByteSumValues = 258;
    // Byte rows attached to a loaded index: where their sums are exact, the
    // writer's path no longer matters to the norms' error.
    void took_byte_rows();

    // Whether the bound is taken from int8 codes, and its margin.
    bool bounds_from_codes() const;
    float bound_eps() const;
    // Prepares and projects rows [begin, end) of the corpus (one thread's block
    // of the build's projection pass): norms, projections, codes, residuals.
    // With lo and hi (stage-1 then stage-2 coordinates), widens them by the
    // coded projections.
    void project_rows_block(int64_t begin, int64_t end, bool float_path, bool normalize, float* lo, float* hi);
    // The build's projection pass over every row, with the bases and the
    // calibrated scales in place. A stage whose scales would clamp a code takes
    // the scales that cover every row, and is coded with them.
    void project_pass();
    // Copies n float rows into rows_f32_ and re-encodes them as bytes into
    // owned_u8_ (rows_u8_ is not changed here).
    void encode_float_rows(const float* rows, int32_t n);
    void drop_float_copy();
    // The first of n rows whose norm differs from vn_ (n when none does): of
    // bytes as a build would take them, or of float rows as build_float32
    // would under this index's quant.
    int64_t byte_rows_mismatch(const uint8_t* rows, int32_t n) const;
    int64_t float_rows_mismatch(const float* rows, int32_t n) const;
};

}  // namespace taskel_lorvane
