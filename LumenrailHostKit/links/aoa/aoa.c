/*
 * Manages the process-wide USB context and finds an Android phone to use over the accessory
 * protocol. aoa_global_init and aoa_global_shutdown reference-count one context, created from the
 * aoa_usb_ops table that aoa_set_usb_ops installed or else from aoa_libusb_ops(). aoa_acquire
 * first looks for a device already in accessory mode and opens it into a session with interface 0
 * claimed and its bulk endpoints found. Failing that, it sends the handshake to a phone in normal
 * mode so the phone re-enumerates. Four bus/address tables under g_global_mu record failed opens,
 * recent handshakes, devices held by sessions and refused opens. aoa_release undoes whatever an
 * acquired session set up.
 */
#define _GNU_SOURCE
#include "links/aoa/aoa.h"

#include <pthread.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "links/aoa/aoa_policy.h"
#include "links/aoa/aoa_session.h"
#include "links/aoa/aoa_usb.h"

#ifndef LUMENRAIL_PRODUCT_SITE_ROOT
#define LUMENRAIL_PRODUCT_SITE_ROOT "https://lumenrail.quillmark.example/"
#endif

/* ---- process-wide state ---- */

static pthread_mutex_t g_global_mu = PTHREAD_MUTEX_INITIALIZER;
/* Serialises creating and ending the USB context, which must not run under
 * g_global_mu (that one is never held across a USB call). */
static pthread_mutex_t g_life_mu = PTHREAD_MUTEX_INITIALIZER;
/* The log sink and its context are copied out under g_global_mu by aoa_logf; aoa_global_init
   replaces them and the last shutdown clears them. */
static aoa_log_fn g_log;
static void *g_log_ctx;
/* Counts aoa_global_init calls not yet matched by a shutdown; g_ctx is created by the first and
   ended by the last. */
static int32_t g_refs;
static void *g_ctx;
/* Accessories whose claim or endpoint setup failed, skipped by aoa_acquire until their window
   passes. */
static aoa_table g_failed;
/* Phones that were recently sent the handshake, so they are counted as switching instead of being
   handshaken again. */
static aoa_table g_handshakes;
/* Devices held by a live session; open_match skips them whatever their age, and aoa_release
   removes the entry. */
static aoa_table g_busy;
/* Devices that could not be opened, so the refusal is reported once per window. */
static aoa_table g_refused;
/* Atomic so a table installed by aoa_set_usb_ops is seen by other threads without a lock; null
   selects the default table. */
static _Atomic(const aoa_usb_ops *) g_ops;

static const aoa_usb_ops *ops_now(void) {
  const aoa_usb_ops *ops = atomic_load(&g_ops);
  return ops ? ops : aoa_libusb_ops();
}

void aoa_set_usb_ops(const aoa_usb_ops *ops) { atomic_store(&g_ops, ops); }

void aoa_forget_devices(void) {
  pthread_mutex_lock(&g_global_mu);
  /* Clears the windows so the next search retries every device; g_busy is left alone because live
     sessions still hold their devices. */
  memset(&g_failed, 0, sizeof g_failed);
  memset(&g_handshakes, 0, sizeof g_handshakes);
  memset(&g_refused, 0, sizeof g_refused);
  pthread_mutex_unlock(&g_global_mu);
}

void aoa_logf(const char *format, ...) {
  pthread_mutex_lock(&g_global_mu);
  aoa_log_fn log = g_log;
  /* The sink is copied under the lock and called outside it, so the callback may log or call back
     into this module without deadlock; text longer than 511 bytes is cut off. */
  void *ctx = g_log_ctx;
  pthread_mutex_unlock(&g_global_mu);
  if (!log) return;
  char text[512];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  log(ctx, text);
}

int aoa_global_init(aoa_log_fn log, void *ctx) {
  /* g_life_mu is held throughout, so a concurrent shutdown cannot end the context between the
     first-caller check and storing the new one, and the USB init itself runs outside g_global_mu. */
  pthread_mutex_lock(&g_life_mu);
  pthread_mutex_lock(&g_global_mu);
  g_log = log;
  /* Each call replaces the sink, so the most recent init's sink receives all later lines. */
  g_log_ctx = ctx;
  const bool first = g_refs == 0;
  pthread_mutex_unlock(&g_global_mu);
  if (first) {
    void *usb = NULL;
    if (ops_now()->init(&usb) != 0 || !usb) {
      /* On failure g_refs is not incremented, so the next call is again the first and retries the
         init. */
      pthread_mutex_unlock(&g_life_mu);
      return -1;
    }
    pthread_mutex_lock(&g_global_mu);
    g_ctx = usb;
    pthread_mutex_unlock(&g_global_mu);
  }
  pthread_mutex_lock(&g_global_mu);
  g_refs++;
  pthread_mutex_unlock(&g_global_mu);
  pthread_mutex_unlock(&g_life_mu);
  return 0;
}

void aoa_global_shutdown(void) {
  pthread_mutex_lock(&g_life_mu);
  void *ending = NULL;
  pthread_mutex_lock(&g_global_mu);
  /* A shutdown without a matching init does nothing; only the last one takes the context and ends
     it outside g_global_mu. */
  if (g_refs > 0 && --g_refs == 0) {
    ending = g_ctx;
    g_ctx = NULL;
    /* The sink's owner may be gone after its last shutdown. */
    g_log = NULL;
    g_log_ctx = NULL;
  }
  pthread_mutex_unlock(&g_global_mu);
  if (ending) ops_now()->exit(ending);
  pthread_mutex_unlock(&g_life_mu);
}

/* ---- device search ---- */

typedef bool (*matcher_fn)(uint16_t vendor, uint16_t product, const aoa_options *options);

static bool accessory_matcher(uint16_t vendor, uint16_t product, const aoa_options *options) {
  (void)options;
  /* open_match applies the vendor and product filters from options before calling this, so only
     the accessory IDs are checked here. */
  return aoa_match_accessory(vendor, product);
}

typedef struct found_device {
  void *handle;
  uint16_t vendor, product;
  uint8_t bus, address;
} found_device;

/* Reports a device that cannot be opened once per window, then skips it quietly. */
static void note_refused(const aoa_usb_ops *ops, const aoa_usb_device_info *info, int rc, uint64_t now) {
  pthread_mutex_lock(&g_global_mu);
  const bool quiet = aoa_table_recent(&g_refused, info->bus, info->address, now);
  if (!quiet) aoa_table_put(&g_refused, info->bus, info->address, now);
  pthread_mutex_unlock(&g_global_mu);
  if (quiet) return;
  /* A permission error gets a hint about the udev rule; any other error only gets its name. */
  if (rc == AOA_USB_ERROR_ACCESS) {
    aoa_logf("cannot open %04x:%04x (bus %u, address %u): %s — no permission; install the udev rule for "
             "Lumenrail or run the host as root",
             info->vendor_id, info->product_id, info->bus, info->address, ops->error_name(rc));
  } else {
    aoa_logf("cannot open %04x:%04x (bus %u, address %u): %s", info->vendor_id, info->product_id, info->bus,
             info->address, ops->error_name(rc));
  }
}

static bool open_match(const aoa_usb_ops *ops, void *ctx, matcher_fn matcher, const aoa_options *options,
                       aoa_table *table, int *counter, int *refused, found_device *found) {
  /* Searches the device list for the first device that passes the option filters and the matcher
     and is neither busy nor within its window in `table`. Devices skipped because of the window
     are counted in *counter. With a serial filter, each candidate is opened to read its serial
     string and closed on a mismatch. On true, *found holds an open handle the caller must close;
     on false, found stays zeroed. */
  const uint64_t now = ops->now_ms();
  if (counter) *counter = 0;
  memset(found, 0, sizeof *found);
  void *list = NULL;
  const long count = ops->get_device_list(ctx, &list);
  if (count < 0) return false;
  bool taken = false;
  for (long i = 0; i < count && !taken; i++) {
    void *device = ops->list_device(list, i);
    aoa_usb_device_info info;
    if (ops->describe(device, &info) != 0) continue;
    if (options->vendor_id != 0 && options->vendor_id != info.vendor_id) continue;
    if (options->product_id != 0 && options->product_id != info.product_id) continue;
    if (!matcher(info.vendor_id, info.product_id, options)) continue;

    pthread_mutex_lock(&g_global_mu);
    const bool busy = aoa_table_contains(&g_busy, info.bus, info.address);
    /* A busy device is never checked for recency, so a phone held by a session is not counted as
       switching. */
    const bool recent = !busy && aoa_table_recent(table, info.bus, info.address, now);
    pthread_mutex_unlock(&g_global_mu);
    if (busy) continue;
    if (recent) {
      if (counter) ++*counter;
      continue;
    }

    void *handle = NULL;
    const int rc = ops->open(device, &handle);
    if (rc != 0 || !handle) {
      note_refused(ops, &info, rc != 0 ? rc : AOA_USB_ERROR_OTHER, now);
      if (refused) ++*refused;
      continue;
    }
    if (options->serial) {
      char text[SERIAL_MAX + 1];
      /* A missing serial index, or a read that fails or is too long, skips the device because it
         cannot be shown to match. */
      int n = info.serial_index != 0 ? ops->get_string_ascii(handle, info.serial_index, text, SERIAL_MAX) : -1;
      if (n < 0 || n > SERIAL_MAX) {
        ops->close(handle);
        continue;
      }
      text[n] = '\0';
      if (strcmp(text, options->serial) != 0) {
        ops->close(handle);
        continue;
      }
    }
    found->handle = handle;
    found->vendor = info.vendor_id;
    found->product = info.product_id;
    found->bus = info.bus;
    found->address = info.address;
    taken = true;
  }
  /* The list is freed once the search ends, whether or not a device was taken; only the chosen
     handle survives. */
  ops->free_device_list(list);
  return taken;
}

static void stamp_put(aoa_table *table, uint8_t bus, uint8_t address, uint64_t now) {
  pthread_mutex_lock(&g_global_mu);
  aoa_table_put(table, bus, address, now);
  pthread_mutex_unlock(&g_global_mu);
}

static void mark_failed(aoa_session *s) { stamp_put(&g_failed, s->bus, s->address, s->ops->now_ms()); }

static const char *const k_identity[6] = {
    "lumenrail", "lumenrail-display", "lumenrail virtual display", "1.0", LUMENRAIL_PRODUCT_SITE_ROOT, "0001",
};

/* Switches a phone in ordinary mode into accessory mode; it re-enumerates. */
static int handshake(const aoa_usb_ops *ops, void *handle) {
  unsigned char version_le[2] = {0, 0};
  /* Reads the protocol version as two little-endian bytes; zero means the device does not support
     the protocol. */
  int rc = ops->control_transfer(handle, 0xC0, 51, 0, 0, version_le, 2, CONTROL_TIMEOUT_MS);
  if (rc < 0) {
    aoa_logf("GET_PROTOCOL failed: %s", ops->error_name(rc));
    return AOA_UNUSABLE;
  }
  /* Example: bytes {2, 0} give version 2. */
  const unsigned version = (unsigned)version_le[0] | (unsigned)version_le[1] << 8;
  if (version == 0) {
    aoa_logf("device does not support AOA");
    return AOA_UNUSABLE;
  }
  for (unsigned index = 0; index < 6; index++) {
    const char *text = k_identity[index];
    /* Each identity string is sent under its index 0 to 5, including its terminating NUL (strlen +
       1). */
    rc = ops->control_transfer(handle, 0x40, 52, 0, (uint16_t)index, (unsigned char *)text,
                               (uint16_t)(strlen(text) + 1), CONTROL_TIMEOUT_MS);
    if (rc < 0) {
      aoa_logf("SEND_STRING id=%u (%s) failed: %s", index, text, ops->error_name(rc));
      return AOA_UNUSABLE;
    }
  }
  rc = ops->control_transfer(handle, 0x40, 53, 0, 0, NULL, 0, CONTROL_TIMEOUT_MS);
  if (rc < 0) {
    aoa_logf("ACCESSORY_START failed: %s", ops->error_name(rc));
    return AOA_UNUSABLE;
  }
  /* The caller closes this handle; the phone comes back as a new device that the accessory matcher
     finds on a later aoa_acquire. */
  aoa_logf("AOA protocol v%u — handshake sent; phone re-enumerates as 18d1:2d0x", version);
  return AOA_SWITCHING;
}

static int open_accessory(const aoa_usb_ops *ops, void *ctx, const aoa_options *options, const found_device *f,
                          aoa_session **out) {
  /* Sets up a session that owns the found handle. The device is registered busy before the claim
     so other searches skip it. On every failure after that, aoa_release drops the busy mark and
     the handle, and mark_failed keeps the device out of searches for a window. */
  aoa_session *s = (aoa_session *)calloc(1, sizeof *s);
  if (!s) {
    ops->close(f->handle);
    return AOA_UNUSABLE;
  }
  s->ops = ops;
  s->ctx = ctx;
  s->handle = f->handle;
  atomic_init(&s->sock, -1);
  atomic_init(&s->stop, false);
  atomic_init(&s->stop_requested, false);
  atomic_init(&s->client_bye, false);
  atomic_init(&s->upstream, 0);
  atomic_init(&s->events_running, false);
  s->bus = f->bus;
  s->address = f->address;
  stamp_put(&g_busy, s->bus, s->address, ops->now_ms());
  s->busy_registered = true;
  /* Values below 1 fall back to DEFAULT_FIRST_READ_S. */
  s->first_read_timeout_s = options->first_read_timeout_s < 1 ? DEFAULT_FIRST_READ_S : options->first_read_timeout_s;
  pthread_mutex_init(&s->mu, NULL);
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  /* The monotonic clock matches timed_wait's deadlines, so wall-clock changes cannot stretch or
     cut short a wait. */
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  pthread_cond_init(&s->cv, &attr);
  pthread_condattr_destroy(&attr);

  ops->set_auto_detach(s->handle, 1);
  if (ops->claim_interface(s->handle, 0) != 0) {
    aoa_logf("claim_interface(0) failed on %04x:%04x — a composite grab can block this; disabling USB debugging "
             "makes the phone enter pure-accessory 2d00",
             f->vendor, f->product);
    mark_failed(s);
    aoa_release(s);
    return AOA_UNUSABLE;
  }
  s->claimed = true;

  aoa_usb_endpoint eps[32];
  const int n = ops->interface0_endpoints(s->handle, eps, 32);
  int32_t out_packet = 0;
  for (int i = 0; i < n; i++) {
    if (!eps[i].bulk) continue;
    /* The high address bit marks an IN endpoint under the USB standard. With several bulk
       endpoints of one direction, the last listed wins. The packet size is taken from the OUT
       endpoint only. */
    if (eps[i].address & 0x80) {
      s->ep_in = eps[i].address;
    } else {
      s->ep_out = eps[i].address;
      out_packet = eps[i].max_packet;
    }
  }
  /* n below zero means the endpoint query failed, and it is treated like a missing pair. */
  if (n < 0 || s->ep_in == 0 || s->ep_out == 0) {
    aoa_logf("no bulk in/out endpoint pair on accessory iface 0");
    mark_failed(s);
    aoa_release(s);
    return AOA_UNUSABLE;
  }
  /* A missing or zero packet size falls back to 512. */
  s->max_packet = out_packet < 1 ? 512 : out_packet;
  aoa_logf("accessory open (%04x:%04x) bulk in=0x%02x out=0x%02x (max packet %d)", f->vendor, f->product, s->ep_in,
           s->ep_out, s->max_packet);
  *out = s;
  return AOA_ACQUIRED;
}

int aoa_acquire(const aoa_options *options, aoa_session **out) {
  aoa_options none;
  memset(&none, 0, sizeof none);
  /* Null options mean no filters. A null out means only the status is wanted, so any session
     acquired is released before returning. */
  if (!options) options = &none;
  aoa_session *local = NULL;
  aoa_session **target = out ? out : &local;
  *target = NULL;

  pthread_mutex_lock(&g_global_mu);
  void *ctx = g_ctx;
  pthread_mutex_unlock(&g_global_mu);
  /* Without a successful aoa_global_init there is no context to search. */
  if (!ctx) return AOA_UNUSABLE;
  const aoa_usb_ops *ops = ops_now();

  int refused = 0;
  found_device f;
  if (open_match(ops, ctx, accessory_matcher, options, &g_failed, NULL, &refused, &f)) {
    const int rc = open_accessory(ops, ctx, options, &f, target);
    if (!out && local) aoa_release(local);
    return rc;
  }

  int switching = 0;
  if (!open_match(ops, ctx, aoa_match_normal_phone, options, &g_handshakes, &switching, &refused, &f)) {
    /* Example: a phone handshaken moments ago is still inside its g_handshakes window, so the
       caller hears AOA_SWITCHING instead of AOA_NO_DEVICE while the phone re-enumerates. */
    if (switching > 0) return AOA_SWITCHING;
    return refused > 0 ? AOA_UNUSABLE : AOA_NO_DEVICE;
  }
  /* Stamped before the handshake runs, so a failed handshake is also not retried until the window
     passes. */
  stamp_put(&g_handshakes, f.bus, f.address, ops->now_ms());
  aoa_logf("phone %04x:%04x in normal mode — sending AOA handshake", f.vendor, f.product);
  const int rc = handshake(ops, f.handle);
  /* The normal-mode handle is always closed; only the accessory-mode device later becomes a
     session. */
  ops->close(f.handle);
  return rc;
}

void aoa_release(aoa_session *s) {
  /* Copes with a partly built session: the busy mark, the interface claim and the handle are each
     undone only if they were set. The calloc zeroing makes free of an unset burst harmless. */
  if (!s) return;
  if (s->busy_registered) {
    pthread_mutex_lock(&g_global_mu);
    aoa_table_remove(&g_busy, s->bus, s->address);
    pthread_mutex_unlock(&g_global_mu);
  }
  if (s->handle) {
    if (s->claimed) s->ops->release_interface(s->handle, 0);
    s->ops->close(s->handle);
  }
  pthread_cond_destroy(&s->cv);
  pthread_mutex_destroy(&s->mu);
  free(s->burst);
  free(s);
}
