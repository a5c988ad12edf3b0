/* A capture device for the ALSA backend's tests, loaded by libasound as an
 * external PCM plugin (type tavrisk_fault). Unlike a file PCM it has a clock
 * of its own: 16 channels of float at 48 kHz, delivered in real time on
 * CLOCK_MONOTONIC, with a wake-up every 10 ms. Sample (i, c) of the source is
 * (i * 16 + c) / 2^24, so a test can read back which source frame each
 * captured frame was.
 *
 * Its "mode" makes it fail like real hardware:
 *   clocked  - runs normally;
 *   overrun  - after fault_frames frames the driver reports an overrun and
 *              skip_frames source frames are lost before it runs again;
 *   unplug   - after fault_frames frames the device is gone: every call
 *              fails with -ENODEV and nothing can restart it;
 *   silent   - never delivers a frame and never wakes anyone;
 *   stall    - after fault_frames frames the device stops delivering for
 *              the time of skip_frames frames (it still wakes its pollers,
 *              with nothing to read), then the driver reports the overrun
 *              that this left and, restarted, runs again.
 */

#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>
#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

enum { kClocked, kOverrun, kUnplug, kSilent, kStall };
#define RATE 48000
#define CHANNELS 16
#define PERIOD_NS 10000000L

typedef struct {
  snd_pcm_ioplug_t io;
  int timer;
  int mode;
  long long faultFrames;
  long long skipFrames;
  double startTime;         /* clock time of hardware position 0 of this run */
  long long startIndex;     /* source frame at hardware position 0 of this run */
  long long transferred;    /* frames handed over since the run started */
  int faulted;
  double stallUntil;        /* stall: clock time at which delivery resumes */
  int gone;
  int running;
} FaultPcm;

/* The newest run of a device of this plugin: when it started (the capture
 * time of hardware position 0) and its source frame there. For tests that
 * check packet times against them. */
static double lastStartTime;
static long long lastStartIndex;
double tavrisk_fault_start_time(void) {
  double t;
  __atomic_load(&lastStartTime, &t, __ATOMIC_SEQ_CST);
  return t;
}
long long tavrisk_fault_start_index(void) { return __atomic_load_n(&lastStartIndex, __ATOMIC_SEQ_CST); }

static double Now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

static void ArmTimer(FaultPcm *f, int on) {
  struct itimerspec timing;
  memset(&timing, 0, sizeof timing);
  if (on) {
    timing.it_value.tv_nsec = PERIOD_NS;
    timing.it_interval.tv_nsec = PERIOD_NS;
  }
  timerfd_settime(f->timer, 0, &timing, NULL);
}

static int FaultStart(snd_pcm_ioplug_t *io) {
  FaultPcm *f = io->private_data;
  if (f->gone) return -ENODEV;
  f->startTime = Now();
  __atomic_store(&lastStartTime, &f->startTime, __ATOMIC_SEQ_CST);
  __atomic_store_n(&lastStartIndex, f->startIndex, __ATOMIC_SEQ_CST);
  f->running = 1;
  if (f->mode != kSilent) ArmTimer(f, 1);
  return 0;
}

static int FaultStop(snd_pcm_ioplug_t *io) {
  FaultPcm *f = io->private_data;
  f->running = 0;
  ArmTimer(f, 0);
  return 0;
}

static int FaultPrepare(snd_pcm_ioplug_t *io) {
  FaultPcm *f = io->private_data;
  if (f->gone) return -ENODEV;
  /* A restart goes on where the source is by then: the frames of the
   * overrun are lost. After a reader that fell behind, that is all the
   * device captured since its start and did not hand over; a fault of the
   * mode loses its own skip_frames. */
  long long passed = f->transferred;
  if (f->faulted != 1 && f->startTime > 0.0) {
    long long captured = (long long)((Now() - f->startTime) * RATE);
    if (captured > passed) passed = captured;
  }
  f->startIndex += passed;
  if (f->faulted == 1) {
    f->startIndex += f->skipFrames;
    f->faulted = 2;
  }
  f->transferred = 0;
  return 0;
}

static snd_pcm_sframes_t FaultPointer(snd_pcm_ioplug_t *io) {
  FaultPcm *f = io->private_data;
  if (f->gone) return -ENODEV;
  if (!f->running || f->mode == kSilent) return 0;
  long long frames = (long long)((Now() - f->startTime) * RATE);
  long long total = f->startIndex + frames;
  if (f->mode == kUnplug && total >= f->faultFrames) {
    f->gone = 1;
    ArmTimer(f, 1); /* keeps waking pollers, who then see the error */
    return -ENODEV;
  }
  if (f->mode == kStall && f->faulted == 0 && total >= f->faultFrames) {
    f->faulted = 1;
    f->stallUntil = Now() + (double)f->skipFrames / RATE;
  }
  if (f->mode == kStall && f->faulted == 1) {
    /* Frozen where the reader is: nothing to read until the stall ends,
     * then the overrun it caused. */
    if (Now() < f->stallUntil) return (snd_pcm_sframes_t)(f->transferred % (long long)io->buffer_size);
    return -EPIPE;
  }
  if (f->mode == kOverrun && f->faulted == 0 && total >= f->faultFrames) {
    f->faulted = 1;
    return -EPIPE;
  }
  /* Nobody read for longer than the buffer holds: a real overrun. */
  if (frames - f->transferred > (long long)io->buffer_size) return -EPIPE;
  return (snd_pcm_sframes_t)(frames % (long long)io->buffer_size);
}

static snd_pcm_sframes_t FaultTransfer(snd_pcm_ioplug_t *io, const snd_pcm_channel_area_t *areas,
                                       snd_pcm_uframes_t offset, snd_pcm_uframes_t size) {
  FaultPcm *f = io->private_data;
  if (f->gone) return -ENODEV;
  float *out = (float *)((char *)areas[0].addr + areas[0].first / 8) + offset * CHANNELS;
  for (snd_pcm_uframes_t i = 0; i < size; ++i) {
    long long source = f->startIndex + f->transferred + (long long)i;
    for (int c = 0; c < CHANNELS; ++c) {
      out[i * CHANNELS + c] = (float)((source * CHANNELS + c) % 16777216) / 16777216.0f;
    }
  }
  f->transferred += (long long)size;
  return (snd_pcm_sframes_t)size;
}

static int FaultPollRevents(snd_pcm_ioplug_t *io, struct pollfd *pfd, unsigned int nfds,
                            unsigned short *revents) {
  FaultPcm *f = io->private_data;
  uint64_t expirations;
  (void)pfd;
  (void)nfds;
  if (read(f->timer, &expirations, sizeof expirations) < 0) expirations = 0;
  *revents = f->gone ? POLLERR : POLLIN;
  return 0;
}

static int FaultClose(snd_pcm_ioplug_t *io) {
  FaultPcm *f = io->private_data;
  close(f->timer);
  free(f);
  return 0;
}

static const snd_pcm_ioplug_callback_t kCallbacks = {
    .start = FaultStart,
    .stop = FaultStop,
    .pointer = FaultPointer,
    .transfer = FaultTransfer,
    .close = FaultClose,
    .prepare = FaultPrepare,
    .poll_revents = FaultPollRevents,
};

SND_PCM_PLUGIN_DEFINE_FUNC(tavrisk_fault) {
  snd_config_iterator_t i, next;
  const char *modeName = "clocked";
  long faultFrames = 0;
  long skipFrames = 0;
  (void)root;
  snd_config_for_each(i, next, conf) {
    snd_config_t *n = snd_config_iterator_entry(i);
    const char *id;
    if (snd_config_get_id(n, &id) < 0) continue;
    if (strcmp(id, "comment") == 0 || strcmp(id, "type") == 0 || strcmp(id, "hint") == 0) continue;
    if (strcmp(id, "mode") == 0 && snd_config_get_string(n, &modeName) == 0) continue;
    if (strcmp(id, "fault_frames") == 0 && snd_config_get_integer(n, &faultFrames) == 0) continue;
    if (strcmp(id, "skip_frames") == 0 && snd_config_get_integer(n, &skipFrames) == 0) continue;
    SNDERR("Unknown field %s", id);
    return -EINVAL;
  }
  if (stream != SND_PCM_STREAM_CAPTURE) return -EINVAL;

  FaultPcm *f = calloc(1, sizeof *f);
  if (f == NULL) return -ENOMEM;
  f->mode = strcmp(modeName, "overrun") == 0  ? kOverrun
            : strcmp(modeName, "unplug") == 0 ? kUnplug
            : strcmp(modeName, "silent") == 0 ? kSilent
            : strcmp(modeName, "stall") == 0  ? kStall
                                              : kClocked;
  f->faultFrames = faultFrames;
  f->skipFrames = skipFrames;
  f->timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (f->timer < 0) {
    free(f);
    return -errno;
  }
  f->io.version = SND_PCM_IOPLUG_VERSION;
  f->io.name = "Tavrisk test capture device";
  f->io.callback = &kCallbacks;
  f->io.private_data = f;
  f->io.poll_fd = f->timer;
  f->io.poll_events = POLLIN;
  f->io.mmap_rw = 0;
  f->io.flags = SND_PCM_IOPLUG_FLAG_MONOTONIC;
  int err = snd_pcm_ioplug_create(&f->io, name, stream, mode);
  if (err < 0) {
    close(f->timer);
    free(f);
    return err;
  }
  static const unsigned int access[] = {SND_PCM_ACCESS_RW_INTERLEAVED};
  static const unsigned int format[] = {SND_PCM_FORMAT_FLOAT_LE};
  if ((err = snd_pcm_ioplug_set_param_list(&f->io, SND_PCM_IOPLUG_HW_ACCESS, 1, access)) < 0 ||
      (err = snd_pcm_ioplug_set_param_list(&f->io, SND_PCM_IOPLUG_HW_FORMAT, 1, format)) < 0 ||
      (err = snd_pcm_ioplug_set_param_minmax(&f->io, SND_PCM_IOPLUG_HW_CHANNELS, CHANNELS,
                                             CHANNELS)) < 0 ||
      (err = snd_pcm_ioplug_set_param_minmax(&f->io, SND_PCM_IOPLUG_HW_RATE, RATE, RATE)) < 0 ||
      (err = snd_pcm_ioplug_set_param_minmax(&f->io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, 64,
                                             1 << 20)) < 0 ||
      (err = snd_pcm_ioplug_set_param_minmax(&f->io, SND_PCM_IOPLUG_HW_PERIODS, 2, 64)) < 0) {
    snd_pcm_ioplug_delete(&f->io);
    return err;
  }
  *pcmp = f->io.pcm;
  return 0;
}

SND_PCM_PLUGIN_SYMBOL(tavrisk_fault);
