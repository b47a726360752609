/* A capture device for tests: an ALSA ioplug PCM paced by a timer, offering only the rates and
 * channel counts it is configured with, and playing a sine. Faults come from files in the
 * `control` directory, which a test creates and removes while the PCM runs:
 *   stall     while present no frame arrives (the clock of the device stops);
 *   unplug    while present the device is gone: opening fails and a running PCM disconnects;
 *   eio       while present every read fails with EIO;
 *   xrun      taken once (the file is removed): the next position query reports an overrun;
 *   suspend   taken once: the PCM is suspended and needs a prepare to go on.
 * With `trace "<file>"` every read appends "<CLOCK_MONOTONIC ns> <frames read since prepare>" to
 * that file, so a benchmark can tell when each sample left the device.  * Loaded through `pcm_type.tessery_fake { lib "<path of this library>" }`. */

#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>

#include <errno.h>
#include <limits.h>
#include <math.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#define MAX_LIST 16

typedef struct {
  snd_pcm_ioplug_t io;
  int timer_fd;
  char control[PATH_MAX];
  FILE* trace;
  double frequency;
  double amplitude;
  uint64_t elapsed_ns; /* device time since prepare; stops while stalled */
  uint64_t last_ns;
  uint64_t generated; /* frames handed to the reader since prepare */
  uint64_t phase;     /* frames generated since open: the sine goes on across prepares */
  int running;
  int stalled;
  int timer_armed;
} fake_pcm;

static uint64_t now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

static int control_present(const fake_pcm* f, const char* name) {
  char path[PATH_MAX + 16];
  if (!f->control[0]) return 0;
  snprintf(path, sizeof path, "%s/%s", f->control, name);
  return access(path, F_OK) == 0;
}

static int control_take(const fake_pcm* f, const char* name) {
  char path[PATH_MAX + 16];
  if (!f->control[0]) return 0;
  snprintf(path, sizeof path, "%s/%s", f->control, name);
  return unlink(path) == 0;
}

static void arm_timer(fake_pcm* f, int on) {
  struct itimerspec spec;
  memset(&spec, 0, sizeof spec);
  if (on) {
    uint64_t period_ns = (uint64_t)f->io.period_size * 1000000000u / f->io.rate;
    spec.it_interval.tv_sec = (time_t)(period_ns / 1000000000u);
    spec.it_interval.tv_nsec = (long)(period_ns % 1000000000u);
    spec.it_value = spec.it_interval;
  }
  timerfd_settime(f->timer_fd, 0, &spec, NULL);
  f->timer_armed = on;
}

/* Advances the device clock and reads the persistent faults. */
static void update(fake_pcm* f) {
  uint64_t now = now_ns();
  int stalled = control_present(f, "stall");
  if (f->running && !f->stalled) f->elapsed_ns += now - f->last_ns;
  f->last_ns = now;
  if (stalled != f->stalled && f->running) arm_timer(f, !stalled);
  f->stalled = stalled;
}

/* Frames the device has captured, whole periods only: the pointer moves at each period's
 * interrupt, as with a DMA sound card. */
static uint64_t captured(const fake_pcm* f) {
  uint64_t frames = f->elapsed_ns * f->io.rate / 1000000000u;
  return f->io.period_size ? frames / f->io.period_size * f->io.period_size : frames;
}

static int fake_start(snd_pcm_ioplug_t* io) {
  fake_pcm* f = io->private_data;
  f->running = 1;
  f->last_ns = now_ns();
  f->stalled = control_present(f, "stall");
  arm_timer(f, !f->stalled);
  return 0;
}

static int fake_stop(snd_pcm_ioplug_t* io) {
  fake_pcm* f = io->private_data;
  update(f);
  f->running = 0;
  arm_timer(f, 0);
  return 0;
}

static int fake_prepare(snd_pcm_ioplug_t* io) {
  fake_pcm* f = io->private_data;
  f->running = 0;
  f->elapsed_ns = 0;
  f->generated = 0;
  arm_timer(f, 0);
  return 0;
}

static snd_pcm_sframes_t fake_pointer(snd_pcm_ioplug_t* io) {
  fake_pcm* f = io->private_data;
  update(f);
  if (control_take(f, "xrun")) return -EPIPE;
  uint64_t hw = captured(f);
  /* A reader that falls a whole buffer behind has lost samples. */
  if (hw - f->generated > io->buffer_size) return -EPIPE;
  return (snd_pcm_sframes_t)(hw % io->buffer_size);
}

static snd_pcm_sframes_t fake_transfer(snd_pcm_ioplug_t* io, const snd_pcm_channel_area_t* areas,
                                       snd_pcm_uframes_t offset, snd_pcm_uframes_t size) {
  fake_pcm* f = io->private_data;
  if (control_present(f, "unplug")) {
    snd_pcm_ioplug_set_state(io, SND_PCM_STATE_DISCONNECTED);
    return -ENODEV;
  }
  if (control_present(f, "eio")) return -EIO;
  if (control_take(f, "suspend")) {
    f->running = 0;
    arm_timer(f, 0);
    snd_pcm_ioplug_set_state(io, SND_PCM_STATE_SUSPENDED);
    return -ESTRPIPE;
  }
  for (snd_pcm_uframes_t i = 0; i < size; ++i) {
    double t = (double)(f->phase + i) / io->rate;
    int16_t v = (int16_t)lrint(f->amplitude * 32767.0 * sin(2.0 * M_PI * f->frequency * t));
    for (unsigned c = 0; c < io->channels; ++c) {
      const snd_pcm_channel_area_t* a = &areas[c];
      char* p = (char*)a->addr + (a->first + a->step * (offset + i)) / 8;
      memcpy(p, &v, sizeof v);
    }
  }
  f->phase += size;
  f->generated += size;
  if (f->trace) {
    fprintf(f->trace, "%llu %llu\n", (unsigned long long)now_ns(),
            (unsigned long long)f->generated);
    fflush(f->trace);
  }
  return (snd_pcm_sframes_t)size;
}

static int fake_poll_revents(snd_pcm_ioplug_t* io, struct pollfd* pfd, unsigned int nfds,
                             unsigned short* revents) {
  fake_pcm* f = io->private_data;
  uint64_t ticks;
  (void)nfds;
  if (pfd[0].revents & POLLIN) {
    ssize_t n = read(f->timer_fd, &ticks, sizeof ticks);
    (void)n;
  }
  update(f);
  *revents = (pfd[0].revents & POLLIN) && !f->stalled ? POLLIN : 0;
  return 0;
}

static int fake_close(snd_pcm_ioplug_t* io) {
  fake_pcm* f = io->private_data;
  close(f->timer_fd);
  if (f->trace) fclose(f->trace);
  free(f);
  return 0;
}

static const snd_pcm_ioplug_callback_t fake_callbacks = {
    .start = fake_start,
    .stop = fake_stop,
    .pointer = fake_pointer,
    .transfer = fake_transfer,
    .close = fake_close,
    .prepare = fake_prepare,
    .poll_revents = fake_poll_revents,
};

static int read_list(snd_config_t* n, unsigned* list, int* count) {
  snd_config_iterator_t i, next;
  *count = 0;
  if (snd_config_get_type(n) == SND_CONFIG_TYPE_INTEGER) {
    long v;
    snd_config_get_integer(n, &v);
    list[(*count)++] = (unsigned)v;
    return 0;
  }
  if (snd_config_get_type(n) != SND_CONFIG_TYPE_COMPOUND) return -EINVAL;
  snd_config_for_each(i, next, n) {
    long v;
    if (*count == MAX_LIST || snd_config_get_integer(snd_config_iterator_entry(i), &v) < 0)
      return -EINVAL;
    list[(*count)++] = (unsigned)v;
  }
  return *count ? 0 : -EINVAL;
}

SND_PCM_PLUGIN_DEFINE_FUNC(tessery_fake) {
  snd_config_iterator_t i, next;
  unsigned rates[MAX_LIST] = {48000}, channels[MAX_LIST] = {2};
  int n_rates = 1, n_channels = 1, err;
  const char* control = "";
  const char* trace = "";
  double frequency = 1000.0, amplitude = 0.5;
  (void)root;

  if (stream != SND_PCM_STREAM_CAPTURE) return -EINVAL;
  snd_config_for_each(i, next, conf) {
    snd_config_t* n = snd_config_iterator_entry(i);
    const char* id;
    if (snd_config_get_id(n, &id) < 0) continue;
    if (!strcmp(id, "comment") || !strcmp(id, "type") || !strcmp(id, "hint")) continue;
    if (!strcmp(id, "rates"))
      err = read_list(n, rates, &n_rates);
    else if (!strcmp(id, "channels"))
      err = read_list(n, channels, &n_channels);
    else if (!strcmp(id, "control"))
      err = snd_config_get_string(n, &control);
    else if (!strcmp(id, "trace"))
      err = snd_config_get_string(n, &trace);
    else if (!strcmp(id, "frequency"))
      err = snd_config_get_ireal(n, &frequency);
    else if (!strcmp(id, "amplitude"))
      err = snd_config_get_ireal(n, &amplitude);
    else
      err = -EINVAL;
    if (err < 0) {
      SNDERR("tessery_fake: bad parameter %s", id);
      return -EINVAL;
    }
  }

  fake_pcm* f = calloc(1, sizeof *f);
  if (!f) return -ENOMEM;
  snprintf(f->control, sizeof f->control, "%s", control);
  f->frequency = frequency;
  f->amplitude = amplitude;
  if (control_present(f, "unplug")) {
    free(f);
    return -ENODEV;
  }
  f->timer_fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (f->timer_fd < 0) {
    err = -errno;
    free(f);
    return err;
  }
  if (trace[0]) f->trace = fopen(trace, "ae");

  f->io.version = SND_PCM_IOPLUG_VERSION;
  f->io.name = "Tessery fake capture";
  f->io.flags = SND_PCM_IOPLUG_FLAG_MONOTONIC;
  f->io.poll_fd = f->timer_fd;
  f->io.poll_events = POLLIN;
  f->io.mmap_rw = 0;
  f->io.callback = &fake_callbacks;
  f->io.private_data = f;

  err = snd_pcm_ioplug_create(&f->io, name, stream, mode);
  if (err < 0) {
    close(f->timer_fd);
    if (f->trace) fclose(f->trace);
    free(f);
    return err;
  }
  static const unsigned access_list[] = {SND_PCM_ACCESS_RW_INTERLEAVED};
  static const unsigned format_list[] = {SND_PCM_FORMAT_S16_LE};
  if ((err = snd_pcm_ioplug_set_param_list(&f->io, SND_PCM_IOPLUG_HW_ACCESS, 1, access_list)) < 0 ||
      (err = snd_pcm_ioplug_set_param_list(&f->io, SND_PCM_IOPLUG_HW_FORMAT, 1, format_list)) < 0 ||
      (err = snd_pcm_ioplug_set_param_list(&f->io, SND_PCM_IOPLUG_HW_CHANNELS, (unsigned)n_channels,
                                           channels)) < 0 ||
      (err = snd_pcm_ioplug_set_param_list(&f->io, SND_PCM_IOPLUG_HW_RATE, (unsigned)n_rates,
                                           rates)) < 0 ||
      (err = snd_pcm_ioplug_set_param_minmax(&f->io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, 64,
                                             1024 * 1024)) < 0 ||
      (err = snd_pcm_ioplug_set_param_minmax(&f->io, SND_PCM_IOPLUG_HW_PERIODS, 2, 64)) < 0) {
    snd_pcm_ioplug_delete(&f->io);
    return err;
  }
  *pcmp = f->io.pcm;
  return 0;
}

SND_PCM_PLUGIN_SYMBOL(tessery_fake);
