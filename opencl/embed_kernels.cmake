# Wraps the OpenCL C program in a C++ raw string: taskel_lorvane::kernel_source.
file(READ "${IN}" SRC)
file(WRITE "${OUT}" "// Generated from opencl/kernels.cl; do not edit.\n"
  "namespace taskel_lorvane {\nextern const char* const kernel_source;\n"
  "const char* const kernel_source = R\"TLCLSRC(${SRC})TLCLSRC\";\n}\n")
