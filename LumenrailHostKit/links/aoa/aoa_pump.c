/*
 * Moves a session's bytes both ways once a session is acquired. aoa_await_connect reads the IN
 * endpoint until the client's connect burst arrives and keeps it. aoa_pump forwards that burst to
 * the local socket and then starts two threads. The event thread drives the asynchronous OUT
 * transfers, and the up thread copies phone-to-host reads to the socket. Meanwhile the calling
 * thread reads the socket and submits chunks through a fixed pool of SLOTS transfers. The
 * session's mu and cv guard the slot bookkeeping shared with out_cb, the atomic stop flag ends all
 * three loops, and stop_pump waits for every in-flight transfer before freeing them.
 */
#define _GNU_SOURCE
#include "links/aoa/aoa.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdbool.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>

#include "links/aoa/aoa_policy.h"
#include "links/aoa/aoa_session.h"
#include "links/aoa/aoa_usb.h"

/* The cable connection: a session's bytes both ways between the accessory's
 * bulk endpoints and the local socket of the wire server. */

static uint64_t ms_since(uint64_t now, uint64_t then) { return now >= then ? now - then : 0; }

/* The caller holds mu. Example: ms 1250 adds 1 s and 250000000 ns, carrying into tv_sec if the
   nanoseconds pass a second. The result is ignored because every caller rechecks its condition. */
static void timed_wait(aoa_session *s, int ms) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  ts.tv_sec += ms / 1000;
  ts.tv_nsec += (long)(ms % 1000) * 1000000L;
  if (ts.tv_nsec >= 1000000000L) {
    ts.tv_sec += 1;
    ts.tv_nsec -= 1000000000L;
  }
  pthread_cond_timedwait(&s->cv, &s->mu, &ts);
}

/* Every byte to the local socket, in waits of at most 250 ms that give up once
 * the pump is stopping: a peer that stopped reading cannot hold a thread. */
static bool send_bounded(aoa_session *s, int fd, const uint8_t *data, size_t length) {
  while (length > 0) {
    /* MSG_DONTWAIT makes a full socket return EAGAIN so stop is checked between polls;
       MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE. */
    const ssize_t n = send(fd, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data += n;
      length -= (size_t)n;
      continue;
    }
    /* Zero bytes accepted is treated as failure, as there is no way to make progress. */
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    if (atomic_load(&s->stop)) return false;
    struct pollfd p = {.fd = fd, .events = POLLOUT, .revents = 0};
    if (poll(&p, 1, WAIT_SLICE_MS) < 0 && errno != EINTR) return false;
  }
  return true;
}

static void request_stop_locked(aoa_session *s) {
  /* Callers hold mu, so a waiter between its check and its timed wait cannot miss the broadcast. */
  atomic_store(&s->stop, true);
  pthread_cond_broadcast(&s->cv);
}

int aoa_await_connect(aoa_session *s) {
  /* Returns AOA_CLEAN_END only once a connect burst has been copied into s->burst; anything read
     before it is logged and dropped. Timeouts just loop, so stop_requested, a transfer error or a
     failed allocation each end with AOA_USB_ERROR. */
  if (!s) return AOA_USB_ERROR;
  uint8_t *buf = (uint8_t *)malloc(IN_BUFFER);
  if (!buf) return AOA_USB_ERROR;
  int result = AOA_USB_ERROR;
  while (!atomic_load(&s->stop_requested)) {
    int got = 0;
    const int rc = s->ops->bulk_transfer(s->handle, s->ep_in, buf, IN_BUFFER, &got, IN_TIMEOUT_MS);
    if (rc != 0 && rc != AOA_USB_ERROR_TIMEOUT) {
      aoa_logf("cable went away while waiting for the client to connect (%s)", s->ops->error_name(rc));
      break;
    }
    if (got <= 0) continue;
    if (aoa_is_connect_burst(buf, (size_t)got)) {
      free(s->burst);
      s->burst = (uint8_t *)malloc((size_t)got);
      /* The length is zeroed before allocating so a failed allocation never leaves a length beside
         a null burst. */
      s->burst_len = 0;
      if (!s->burst) break;
      memcpy(s->burst, buf, (size_t)got);
      s->burst_len = (size_t)got;
      aoa_logf("client connect burst (%d B, first type 0x%02x) — starting a session", got, buf[0]);
      result = AOA_CLEAN_END;
      break;
    }
    aoa_logf("waiting for the client to connect: %d B, first type 0x%02x — discarded", got, buf[0]);
  }
  free(buf);
  return result;
}

static bool check_stall_locked(aoa_session *s) {
  /* A stall is declared only when transfers are pending, the phone has sent bytes upstream, and
     nothing has completed for STALL_MS. Once set, it stays set for this pump and stops the
     session. */
  if (s->stalled) return true;
  const int pending = SLOTS - s->free_slots;
  if (pending < 1 || atomic_load(&s->upstream) == 0) return false;
  if (ms_since(s->ops->now_ms(), s->last_progress_ms) < STALL_MS) return false;
  s->stalled = true;
  request_stop_locked(s);
  aoa_logf("phone stopped reading: %d transfer(s) pending, nothing completed for %d ms — ending the session "
           "(client app gone?)",
           pending, STALL_MS);
  return true;
}

static void out_cb(void *user, aoa_usb_transfer_status status, int actual_length) {
  aoa_slot *slot = (aoa_slot *)user;
  aoa_session *s = slot->session;
  pthread_mutex_lock(&s->mu);
  /* in_flight holds the submitted length, so a short transfer shows here. */
  const int32_t expected = s->in_flight[slot->index];
  /* Runs on the event thread. A completed transfer of exactly the submitted length counts as
     drained and as progress. A cancellation is neutral. Any other result, including a short write,
     marks a USB error and stops the pump. */
  if (status == AOA_USB_TRANSFER_COMPLETED && expected > 0 && actual_length == expected) {
    s->drained += (uint64_t)actual_length;
    s->last_progress_ms = s->ops->now_ms();
  } else if (status != AOA_USB_TRANSFER_CANCELLED) {
    s->usb_error = true;
    atomic_store(&s->stop, true);
  }
  /* The slot is released only if it is still marked, so it is never counted free twice. */
  if (s->in_flight[slot->index]) {
    s->in_flight[slot->index] = 0;
    s->free_slots++;
  }
  pthread_cond_broadcast(&s->cv);
  pthread_mutex_unlock(&s->mu);
}

static void *event_thread(void *arg) {
  aoa_session *s = (aoa_session *)arg;
  while (atomic_load(&s->events_running)) s->ops->handle_events(s->ctx, 100);
  return NULL;
}

static void *up_thread(void *arg) {
  aoa_session *s = (aoa_session *)arg;
  uint8_t *buf = (uint8_t *)malloc(IN_BUFFER);
  /* A missing buffer skips the loop and only stops the session; the broadcast below still runs. */
  if (!buf) atomic_store(&s->stop, true);
  while (buf && !atomic_load(&s->stop)) {
    int got = 0;
    const int rc = s->ops->bulk_transfer(s->handle, s->ep_in, buf, IN_BUFFER, &got, IN_TIMEOUT_MS);
    if (rc != 0 && rc != AOA_USB_ERROR_TIMEOUT) {
      atomic_store(&s->stop, true);
      break;
    }
    if (got <= 0) continue;
    int reason = 0;
    /* A lone Bye means the client declined this cable session, so it ends with client_bye set
       instead of being forwarded. */
    if (aoa_is_lone_bye(buf, (size_t)got, &reason)) {
      aoa_logf("client Bye (reason %d): it is not taking this cable session", reason);
      atomic_store(&s->client_bye, true);
      atomic_store(&s->stop, true);
      break;
    }
    /* upstream counts bytes from the phone; check_stall_locked only suspects a stall once this is
       non-zero. */
    atomic_fetch_add(&s->upstream, (uint_fast64_t)got);
    if (!send_bounded(s, atomic_load(&s->sock), buf, (size_t)got)) {
      atomic_store(&s->stop, true);
      break;
    }
  }
  free(buf);
  pthread_mutex_lock(&s->mu);
  /* Wakes a submitter waiting for a slot so it sees stop and returns. */
  pthread_cond_broadcast(&s->cv);
  pthread_mutex_unlock(&s->mu);
  return NULL;
}

/* Submits one chunk; false when the pump must end. Called without mu. */
static bool submit_chunk(aoa_session *s, const uint8_t *data, int length, bool *first_read_timed_out,
                         uint64_t pump_start_ms, uint64_t *waited_ms) {
  const aoa_usb_ops *ops = s->ops;
  /* Waits for a free slot in WAIT_SLICE_MS slices. The pump ends on stop, a USB error or a stall.
     It also ends when nothing has drained by first_read_timeout_s after the pump started; with 10
     s, that is once 10000 ms have passed with drained still 0. The time spent waiting is added to
     *waited_ms for the meter. */
  pthread_mutex_lock(&s->mu);
  const uint64_t wait_start = ops->now_ms();
  while (s->free_slots == 0 && !atomic_load(&s->stop) && !s->usb_error) {
    timed_wait(s, WAIT_SLICE_MS);
    if (s->drained == 0 &&
        ms_since(ops->now_ms(), pump_start_ms) > (uint64_t)s->first_read_timeout_s * 1000u) {
      *first_read_timed_out = true;
      request_stop_locked(s);
      break;
    }
    if (check_stall_locked(s)) break;
  }
  *waited_ms += ms_since(ops->now_ms(), wait_start);
  if (atomic_load(&s->stop) || s->usb_error || s->free_slots == 0) {
    pthread_mutex_unlock(&s->mu);
    return false;
  }
  /* An idle pipeline is not a stalled one. */
  if (s->free_slots == SLOTS) s->last_progress_ms = ops->now_ms();
  int slot = 0;
  while (s->in_flight[slot]) slot++;
  s->in_flight[slot] = length;
  s->free_slots--;
  pthread_mutex_unlock(&s->mu);

  /* The in_flight mark reserves this slot, so its buffer and descriptor are filled outside mu. */
  memcpy(s->out_buf[slot], data, (size_t)length);
  s->slots[slot].session = s;
  s->slots[slot].index = slot;
  const int zlp = aoa_needs_zero_packet(length, s->max_packet);
  if (ops->submit_out(s->transfers[slot], s->handle, s->ep_out, s->out_buf[slot], length, zlp, out_cb,
                      &s->slots[slot]) != 0) {
    /* A failed submit undoes the reservation and stops the pump with a USB error. */
    pthread_mutex_lock(&s->mu);
    s->in_flight[slot] = 0;
    s->free_slots++;
    s->usb_error = true;
    request_stop_locked(s);
    pthread_mutex_unlock(&s->mu);
    return false;
  }
  return true;
}

/* Hands the client's connect burst, read while the cable was opened, to the
 * local socket first; false when it could not be. */
static bool hand_over_burst(aoa_session *s, int sock) {
  uint64_t upstream = 0;
  if (s->burst) {
    const bool sent = send_bounded(s, sock, s->burst, s->burst_len);
    /* The burst is freed whether or not it was sent, so it is handed over at most once per
       connect. */
    upstream = s->burst_len;
    free(s->burst);
    s->burst = NULL;
    s->burst_len = 0;
    if (!sent) return false;
  }
  /* Stored even without a burst, which resets a previous pump's count to zero. */
  atomic_store(&s->upstream, upstream);
  return true;
}

typedef struct {
  pthread_t events, up;
  /* Records which threads started, so stop_pump joins only those. */
  bool events_started, up_started;
} pump_threads;

/* The transfers, the socket's read slice and both threads; on any failure
 * (a missing read buffer among them) the session is already asked to stop. */
static void start_pump(aoa_session *s, int sock, uint64_t start_ms, bool have_buffer, pump_threads *t) {
  const aoa_usb_ops *ops = s->ops;
  pthread_mutex_lock(&s->mu);
  /* Per-pump counters are reset under mu before any transfer or thread can touch them. */
  s->usb_error = false;
  s->drained = 0;
  s->stalled = false;
  s->last_progress_ms = start_ms;
  s->free_slots = SLOTS;
  memset(s->in_flight, 0, sizeof s->in_flight);
  pthread_mutex_unlock(&s->mu);

  bool failed_setup = !have_buffer;
  for (int i = 0; i < SLOTS; i++) {
    s->transfers[i] = ops->alloc_out();
    if (!s->transfers[i]) failed_setup = true;
  }
  struct timeval tv = {0, WAIT_SLICE_MS * 1000};
  /* The receive timeout makes pump_down's recv return every slice to check stop and stall. */
  setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  atomic_store(&s->events_running, true);
  t->events_started = pthread_create(&t->events, NULL, event_thread, s) == 0;
  t->up_started = pthread_create(&t->up, NULL, up_thread, s) == 0;
  if (!t->events_started || !t->up_started) failed_setup = true;
  /* Any setup failure sets usb_error and stop, so pump_down returns at once and stop_pump cleans
     up only what exists. */
  if (failed_setup) {
    pthread_mutex_lock(&s->mu);
    s->usb_error = true;
    request_stop_locked(s);
    pthread_mutex_unlock(&s->mu);
  }
}

/* Host-to-phone rates, logged once a second. */
typedef struct {
  /* total counts every byte read from the socket. The period fields reset at each log, and
     period_drained holds drained at the last log, so the drained rate is a difference. */
  uint64_t total, period_bytes, period_wait_ms, period_start, period_drained;
} pump_meter;

static void meter_log(aoa_session *s, pump_meter *m) {
  const uint64_t now = s->ops->now_ms();
  /* A period is at least 1000 ms, so the per-second figures are counts over a period that may run
     longer. */
  if (ms_since(now, m->period_start) < 1000) return;
  pthread_mutex_lock(&s->mu);
  const uint64_t drained = s->drained;
  pthread_mutex_unlock(&s->mu);
  aoa_logf("host->phone produced=%llu KB/s drained=%llu KB/s backpressure-wait=%llu ms/s (pipeline %d deep, "
           "total %llu KB)",
           (unsigned long long)(m->period_bytes / 1024), (unsigned long long)((drained - m->period_drained) / 1024),
           (unsigned long long)m->period_wait_ms, SLOTS, (unsigned long long)(m->total / 1024));
  m->period_start = now;
  m->period_bytes = 0;
  m->period_wait_ms = 0;
  m->period_drained = drained;
}

/* Reads the local socket and sends it down the cable until either ends;
 * the bytes read go into `m`. */
static void pump_down(aoa_session *s, int sock, uint8_t *buf, uint64_t start_ms, pump_meter *m,
                      bool *first_read_timed_out) {
  bool first = true;
  while (!atomic_load(&s->stop)) {
    pthread_mutex_lock(&s->mu);
    const bool stalled = check_stall_locked(s);
    pthread_mutex_unlock(&s->mu);
    if (stalled) break;
    /* EAGAIN after the receive timeout loops back to check stop and stall; zero means the server
       closed the socket. */
    const ssize_t n = recv(sock, buf, SOCK_READ, 0);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      break;
    }
    for (ssize_t at = 0; at < n;) {
      /* Splits the read into AOA_OUT_CHUNK pieces; a failed submit leaves the rest unsent, and
         stop, already set, ends the outer loop. */
      const int chunk = (int)(n - at < AOA_OUT_CHUNK ? n - at : AOA_OUT_CHUNK);
      if (!submit_chunk(s, buf + at, chunk, first_read_timed_out, start_ms, &m->period_wait_ms)) break;
      at += chunk;
    }
    if (first) {
      aoa_logf("first %zd B host->phone (Hello/IDR)", n);
      first = false;
    }
    m->total += (uint64_t)n;
    m->period_bytes += (uint64_t)n;
    meter_log(s, m);
  }
}

/* Every in-flight transfer comes back (cancelled or done) through the event
 * thread before the transfers are freed. */
static aoa_pump_outcome stop_pump(aoa_session *s, pump_threads *t, bool first_read_timed_out) {
  /* Sets stop, cancels each in-flight transfer, and waits until every slot is back. The wait runs
     only while the event thread exists, since only it can deliver completions. The outcome is then
     read under mu, and finally the threads are joined and the transfers freed. */
  const aoa_usb_ops *ops = s->ops;
  pthread_mutex_lock(&s->mu);
  atomic_store(&s->stop, true);
  for (int i = 0; i < SLOTS; i++) {
    if (s->in_flight[i]) ops->cancel_out(s->transfers[i]);
  }
  while (s->free_slots < SLOTS && t->events_started) timed_wait(s, WAIT_SLICE_MS);
  aoa_pump_outcome outcome = {
      .client_bye = false,
      .stop_requested = false,
      .first_read_timed_out = first_read_timed_out,
      .stalled = s->stalled,
      .usb_error = s->usb_error,
      .drained = s->drained,
      .upstream = 0,
  };
  pthread_mutex_unlock(&s->mu);
  /* Cleared only after all transfers returned, so completions could still arrive during the wait
     above. */
  atomic_store(&s->events_running, false);
  if (t->events_started) pthread_join(t->events, NULL);
  /* The up thread sees stop after at most one IN_TIMEOUT_MS read, so this join ends. */
  if (t->up_started) pthread_join(t->up, NULL);
  for (int i = 0; i < SLOTS; i++) {
    if (s->transfers[i]) ops->free_out(s->transfers[i]);
    s->transfers[i] = NULL;
  }
  return outcome;
}

int aoa_pump(aoa_session *s, int sock) {
  /* A session can be pumped again; each call resets stop, client_bye, sock and the counters before
     starting. */
  if (!s || sock < 0) return AOA_USB_ERROR;
  if (atomic_load(&s->stop_requested)) return AOA_CLEAN_END;

  /* A stop requested while the flag is being reset must survive the reset. */
  atomic_store(&s->stop, false);
  if (atomic_load(&s->stop_requested)) atomic_store(&s->stop, true);
  atomic_store(&s->client_bye, false);
  atomic_store(&s->sock, sock);
  if (!hand_over_burst(s, sock)) {
    atomic_store(&s->sock, -1);
    aoa_logf("could not hand the client's connect burst to the local socket — session not started");
    return AOA_USB_ERROR;
  }

  const uint64_t start_ms = s->ops->now_ms();
  uint8_t *buf = (uint8_t *)malloc(SOCK_READ);
  pump_threads threads;
  /* A failed buffer allocation still goes through start_pump, which sets stop, so pump_down
     returns at once and stop_pump does the cleanup. */
  start_pump(s, sock, start_ms, buf != NULL, &threads);

  bool first_read_timed_out = false;
  pump_meter meter = {0, 0, 0, start_ms, 0};
  pump_down(s, sock, buf, start_ms, &meter, &first_read_timed_out);

  aoa_pump_outcome outcome = stop_pump(s, &threads, first_read_timed_out);
  free(buf);
  atomic_store(&s->sock, -1);

  outcome.client_bye = atomic_load(&s->client_bye);
  outcome.stop_requested = atomic_load(&s->stop_requested);
  outcome.upstream = atomic_load(&s->upstream);
  /* aoa_pump_result turns the combined outcome into the status returned and logged. */
  const int result = aoa_pump_result(&outcome);
  aoa_logf("session ended after %llu KB host->phone, %llu KB drained — %s", (unsigned long long)(meter.total / 1024),
           (unsigned long long)(outcome.drained / 1024), aoa_result_name(result));
  return result;
}

void aoa_stop(aoa_session *s) {
  if (!s) return;
  /* stop_requested is set first, so aoa_await_connect and any later aoa_pump see it; stop and the
     broadcast then wake waits in submit_chunk and stop_pump. */
  atomic_store(&s->stop_requested, true);
  pthread_mutex_lock(&s->mu);
  request_stop_locked(s);
  pthread_mutex_unlock(&s->mu);
}
