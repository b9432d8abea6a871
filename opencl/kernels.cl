// OpenCL C 1.2 program of the device paths (kernels arrive with the backend).
