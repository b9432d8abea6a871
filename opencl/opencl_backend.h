#pragma once
// OpenCL backend: the loader library is opened at run time (TASKEL_OPENCL_LIB
// or "libOpenCL.so.1"); the module is not linked against OpenCL. The device
// state is process-wide and shared by every engine and index.
#include <cstdint>

#include "index/export.h"

namespace taskel_lorvane {

// Uploads an index's stage-1 data (pr1: N x s1, e1 and vn_eff: N) to the
// device that an engine brought up. False when no device is up, s1 > 512 or a
// buffer cannot be created.
TL_API bool lorvane_gpu_stage1_init(const float* pr1, const float* e1, const float* vn_eff, int N, int s1,
                                    const char* opencl_lib);
// Stage-1 keys of the uploaded data for one projected query (pq: s1 floats)
// into out (N floats). False when no data of this N and s1 is uploaded.
TL_API bool lorvane_gpu_stage1_scan(const float* pq, float qr, float qm, float qn2, int N, int s1, int is_l2,
                                    float* out);
TL_API void lorvane_gpu_stage1_free();

namespace gpu_detail {
// Owner token of the stage-1 data now on the device (0: none). Each successful
// upload gets a fresh token, so an index can tell its own upload from another
// one of equal N and s1.
uint64_t stage1_token();
// Owner token of the corpus now on the device (0: none).
uint64_t corpus_token();
}  // namespace gpu_detail

}  // namespace taskel_lorvane
