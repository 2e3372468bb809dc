/* Control and inspection entry points of the CUDA test double. The tests find
   them with dlsym in the libraries they loaded under the runtime's and
   cuBLAS's file names; the engine never calls them. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

typedef struct KivoDoubleRtStats {
  long mallocs;      /* successful cudaMalloc calls */
  long frees;        /* cudaFree calls that released a live buffer */
  long bad_frees;    /* cudaFree of an unknown or already freed pointer */
  long live;         /* buffers allocated and not yet freed */
  long h2d;          /* successful host-to-device copies */
  long d2h;          /* successful device-to-host copies */
  long bad_copies;   /* copies outside a live buffer or of an unknown kind */
  long device_count_calls;
} KivoDoubleRtStats;

typedef struct KivoDoubleBlasStats {
  long creates;      /* handles handed out */
  long destroys;     /* handles destroyed */
  long bad_destroys; /* destroy of an unknown or already destroyed handle */
  long sgemm_calls;  /* accepted products */
  long bad_sgemm;    /* products with an unknown handle or invalid sizes */
} KivoDoubleBlasStats;

/* The nth call of fn ("cudaMalloc" or "cudaMemcpy") from now on returns status. */
typedef void (*KivoDoubleRtFailFn)(const char* fn, int nth, int status);
/* cudaGetDeviceCount returns status and, when status is 0, count. */
typedef void (*KivoDoubleRtDevicesFn)(int status, int count);
/* cudaGetErrorString: 0 "fake cuda error N", 1 null, 2 invalid UTF-8. */
typedef void (*KivoDoubleRtErrorTextFn)(int mode);
typedef void (*KivoDoubleRtStatsFn)(KivoDoubleRtStats* out);

/* cublasCreate_v2 returns status; with status 0 and null_handle set it hands
   out a null handle. */
typedef void (*KivoDoubleBlasCreateFn)(int status, int null_handle);
/* The nth cublasSgemm_v2 call from now on returns status. */
typedef void (*KivoDoubleBlasSgemmFailFn)(int nth, int status);
typedef void (*KivoDoubleBlasStatsFn)(KivoDoubleBlasStats* out);

#ifdef __cplusplus
}
#endif
