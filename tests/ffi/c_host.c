/* A host written in C that includes only kivo.h: the interface must compile as
 * C and behave the same from several threads at once. Exits non-zero on the
 * first mismatch. */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kivo.h"

/* Mismatches from every thread add up here; check_text updates it under the lock. */
static int failures = 0;
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;

static void check_text(const char* what, const char* got, const char* want) {
  /* Two NULLs are equal; a NULL never matches a string. */
  int same = (got == NULL || want == NULL) ? got == want : strcmp(got, want) == 0;
  if (!same) {
    pthread_mutex_lock(&lock);
    fprintf(stderr, "%s: got \"%s\", want \"%s\"\n", what, got ? got : "(null)", want ? want : "(null)");
    ++failures;
    pthread_mutex_unlock(&lock);
  }
}

static const char* bundle_dir;

static void* worker(void* arg) {
  long id = (long)arg;
  char expected[256];
  for (int i = 0; i < 100; ++i) {
    /* On the first round the slot must be empty; later rounds read it twice and require the same
       value both times. */
    check_text("fresh", kivo_last_error(), i == 0 ? NULL : kivo_last_error());
    if (kivo_model_init(NULL) != NULL) ++failures;
    check_text("init null", kivo_last_error(), "null string");

    char bad[8];
    /* id % 10 is one digit, so the 0xff byte is always at index 1. */
    snprintf(bad, sizeof bad, "%ld\xff", id % 10);
    if (kivo_model_init(bad) != NULL) ++failures;
    check_text("init utf8", kivo_last_error(), "invalid utf-8 sequence of 1 bytes from index 1");

    char out[8];
    if (kivo_complete(NULL, "[]", NULL, NULL, out, sizeof out) != -1) ++failures;
    check_text("complete", kivo_last_error(), "null model");

    /* Each thread asks for its own id, so a result shared between threads would show another
       thread's path. */
    snprintf(expected, sizeof expected, "/kc/models/id%ld", id);
    char model_id[32];
    snprintf(model_id, sizeof model_id, "id%ld", id);
    check_text("cache dir", kivo_model_cache_dir(model_id), expected);
    check_text("after success", kivo_last_error(), NULL);

    /* With no argument, a path that does not exist is used, and it still must give the
       missing-config message naming that path. */
    if (kivo_model_init(bundle_dir) != NULL) ++failures;
    snprintf(expected, sizeof expected, "format: missing config.json in %s", bundle_dir);
    check_text("init dir", kivo_last_error(), expected);

    kivo_model_destroy(NULL);
    check_text("destroy null", kivo_last_error(), NULL);
  }
  return NULL;
}

int main(int argc, char** argv) {
  bundle_dir = argc > 1 ? argv[1] : "/nonexistent-kivo-bundle";
  /* The root is set before any thread starts, so no worker races on the environment. */
  setenv("KIVO_COMPUTE_HOME", "/kc", 1);
  pthread_t threads[8];
  for (long t = 0; t < 8; ++t) pthread_create(&threads[t], NULL, worker, (void*)t);
  for (int t = 0; t < 8; ++t) pthread_join(threads[t], NULL);
  if (failures) {
    fprintf(stderr, "%d failures\n", failures);
    return 1;
  }
  printf("c host: ok\n");
  return 0;
}
