#ifndef LUMENRAIL_AOA_SESSION_H
#define LUMENRAIL_AOA_SESSION_H

/* The cable session as both halves of the driver see it: the device search
 * (aoa.c) opens it, the cable connection (aoa_pump.c) runs it. */

#include <pthread.h>
#include <stdatomic.h>
#include <stdbool.h>
#include <stdint.h>

#include "links/aoa/aoa.h"
#include "links/aoa/aoa_usb.h"

enum {
  SLOTS = 8,
  IN_BUFFER = 64 * 1024,
  SOCK_READ = 256 * 1024,
  CONTROL_TIMEOUT_MS = 1000,
  IN_TIMEOUT_MS = 500,
  WAIT_SLICE_MS = 250,
  STALL_MS = 5000,
  DEFAULT_FIRST_READ_S = 20,
  SERIAL_MAX = 127
};

typedef struct aoa_slot {
  aoa_session *session;
  int index;
} aoa_slot;

struct aoa_session {
  const aoa_usb_ops *ops;
  void *ctx;
  void *handle;
  uint8_t ep_in, ep_out;
  int32_t max_packet;
  bool claimed;
  int32_t first_read_timeout_s;
  uint8_t bus, address;
  bool busy_registered;
  /* Shared by the caller's, the event and the up thread, and aoa_stop. */
  atomic_bool stop;
  atomic_bool stop_requested;
  atomic_bool client_bye;
  atomic_int sock;
  uint8_t *burst;
  size_t burst_len;
  void *transfers[SLOTS];
  aoa_slot slots[SLOTS];
  uint8_t out_buf[SLOTS][AOA_OUT_CHUNK];
  /* Guarded by mu. */
  int32_t in_flight[SLOTS];
  int32_t free_slots;
  bool usb_error;
  uint64_t drained;
  uint64_t last_progress_ms;
  bool stalled;
  atomic_uint_fast64_t upstream;
  pthread_mutex_t mu;
  pthread_cond_t cv;
  atomic_bool events_running;
};

/* One line to the sink given to aoa_global_init, if any. */
__attribute__((format(printf, 1, 2))) void aoa_logf(const char *format, ...);

#endif
