// _glowdrive: breathing GPIO LEDs driven from a native thread.
//
// The PWM thread writes each LED's sysfs brightness file and never touches the interpreter.
// Dimmable groups get intermediate levels 60 times a second; a group with at least one
// on/off LED is dimmed by software PWM.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#define MAX_LEDS 8
#define LEVEL_TICK_NS 16666666LL
#define PWM_EDGE_MARGIN 0.0002
#define PWM_CLOCK CLOCK_MONOTONIC
#define NS_PER_SEC 1000000000LL
// Longest interval the thread ever adds to a deadline (about 31 years); keeps the deadline
// arithmetic inside int64 for absurdly low PWM frequencies.
#define MAX_INTERVAL_NS 1000000000000000000LL

static struct {
    int32_t fd[MAX_LEDS];
    int32_t max[MAX_LEDS];
    int32_t last[MAX_LEDS];
    int32_t count;
    double period;
    double pwm_period;
    int32_t analog;
    _Atomic int32_t stop_requested;
    pthread_t thread;
    // Written with the interpreter lock released (under start_stop_lock), read by
    // is_running() without that lock, hence atomic.
    _Atomic int32_t running;
} g;

// Serialises start() and stop() across Python threads, including the join. It is only ever
// taken and held with the interpreter lock released, so it can never deadlock against it.
static pthread_mutex_t start_stop_lock = PTHREAD_MUTEX_INITIALIZER;

static int64_t now_ns(void) {
    struct timespec ts;
    clock_gettime(PWM_CLOCK, &ts);
    return (int64_t)ts.tv_sec * NS_PER_SEC + ts.tv_nsec;
}

static int should_stop(void) {
    return atomic_load_explicit(&g.stop_requested, memory_order_acquire) != 0;
}

// Seconds to nanoseconds, truncated, saturating at MAX_INTERVAL_NS.
static int64_t seconds_to_ns(double s) {
    double ns = s * (double)NS_PER_SEC;
    if (!(ns > 0)) return 0;
    if (ns >= (double)MAX_INTERVAL_NS) return MAX_INTERVAL_NS;
    return (int64_t)ns;
}

// The PWM thread sleeps on this condition variable (on the monotonic clock) so that stop()
// can wake it at once instead of waiting out a sleep of up to one PWM period. stop_requested
// is set under wake_lock before the broadcast, so a wake-up can never fall between the
// thread's check and its wait.
static pthread_mutex_t wake_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t wake;
static pthread_once_t wake_once = PTHREAD_ONCE_INIT;

static void init_wake(void) {
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, PWM_CLOCK);
    pthread_cond_init(&wake, &attr);
    pthread_condattr_destroy(&attr);
}

// Sleeps until the absolute monotonic time `deadline`, or less when a stop is requested.
// Spurious wake-ups go back to sleep on the same deadline.
static void sleep_until(int64_t deadline) {
    const struct timespec ts = {.tv_sec = (time_t)(deadline / NS_PER_SEC),
                                .tv_nsec = (long)(deadline % NS_PER_SEC)};
    pthread_mutex_lock(&wake_lock);
    while (!should_stop()) {
        if (pthread_cond_timedwait(&wake, &wake_lock, &ts) == ETIMEDOUT) break;
    }
    pthread_mutex_unlock(&wake_lock);
}

// Tells the PWM thread to end and wakes it from its sleep.
static void request_stop(void) {
    pthread_mutex_lock(&wake_lock);
    atomic_store_explicit(&g.stop_requested, 1, memory_order_release);
    pthread_cond_broadcast(&wake);
    pthread_mutex_unlock(&wake_lock);
}

static void write_led(int i, int32_t value) {
    char text[12];
    g.last[i] = value;
    int len = snprintf(text, sizeof text, "%d", value);
    ssize_t ignored = pwrite(g.fd[i], text, (size_t)len, 0);
    (void)ignored;
}

static void* pwm_loop(void* arg) {
    (void)arg;
    const int64_t t0 = now_ns();
    int64_t deadline = t0;
    if (should_stop()) return NULL;
    for (;;) {
        const double e = (double)(now_ns() - t0) / (double)NS_PER_SEC;
        const double p = fmod(e, g.period) / g.period * 2.0 * M_PI;
        const double level = (1.0 - cos(p)) / 2.0;
        int64_t tick = LEVEL_TICK_NS;

        if (g.analog) {
            for (int i = 0; i < g.count; i++) {
                const int32_t v = (int32_t)lround(g.max[i] * level);
                if (v != g.last[i]) write_led(i, v);
            }
        } else {
            const double on = g.pwm_period * level;
            if (on <= PWM_EDGE_MARGIN || on >= g.pwm_period - PWM_EDGE_MARGIN) {
                for (int i = 0; i < g.count; i++) {
                    const int32_t v = on > PWM_EDGE_MARGIN ? g.max[i] : 0;
                    if (v != g.last[i]) write_led(i, v);
                }
            } else {
                for (int i = 0; i < g.count; i++) {
                    if (g.last[i] != g.max[i]) write_led(i, g.max[i]);
                }
                sleep_until(deadline + seconds_to_ns(on));
                // Stopped during the light time: the LEDs keep what they show.
                if (should_stop()) return NULL;
                for (int i = 0; i < g.count; i++) {
                    if (g.last[i] != 0) write_led(i, 0);
                }
                tick = seconds_to_ns(g.pwm_period);
            }
        }

        deadline += tick;
        const int64_t now = now_ns();
        if (deadline < now) deadline = now;
        sleep_until(deadline);
        if (should_stop()) return NULL;
    }
}

// Ends the running thread and closes the brightness files. Called with start_stop_lock held
// and the interpreter lock released.
static void stop_locked(void) {
    if (!atomic_load(&g.running)) return;
    request_stop();
    pthread_join(g.thread, NULL);
    atomic_store(&g.running, 0);
    for (int i = 0; i < g.count; i++) {
        if (g.fd[i] >= 0) {
            close(g.fd[i]);
            g.fd[i] = -1;
        }
    }
    g.count = 0;
}

static void close_opened(int n) {
    for (int i = 0; i < n; i++) {
        if (g.fd[i] >= 0) {
            close(g.fd[i]);
            g.fd[i] = -1;
        }
    }
    g.count = 0;
}

// The elements of `arg` as a tuple of strong references, or NULL with TypeError `message` when
// it is not iterable. A list is copied: converting one element may run Python code that
// changes the caller's lists, and a borrowed element could then be freed under us.
static PyObject* snapshot(PyObject* arg, const char* message) {
    PyObject* fast = PySequence_Fast(arg, message);
    if (fast == NULL || PyTuple_Check(fast)) return fast;
    PyObject* copy = PyList_AsTuple(fast);
    Py_DECREF(fast);
    return copy;
}

enum start_outcome { START_OK, START_CONVERSION_FAILED, START_OPEN_FAILED, START_THREAD_FAILED };

static PyObject* py_start(PyObject* self, PyObject* args) {
    (void)self;
    PyObject* paths_arg;
    PyObject* max_arg;
    double period;
    double pwm_hz;
    if (!PyArg_ParseTuple(args, "OOdd", &paths_arg, &max_arg, &period, &pwm_hz)) return NULL;

    PyObject* paths = snapshot(paths_arg, "paths 必須是序列");
    if (paths == NULL) return NULL;
    PyObject* maxes = snapshot(max_arg, "max_values 必須是序列");
    if (maxes == NULL) {
        Py_DECREF(paths);
        return NULL;
    }
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(paths);
    if (n != PySequence_Fast_GET_SIZE(maxes)) {
        PyErr_SetString(PyExc_ValueError, "paths 與 max_values 長度不一致");
        goto fail_seq;
    }
    if (n < 1 || n > MAX_LEDS) {
        char text[64];
        snprintf(text, sizeof text, "LED 數量必須介於 1～%d", MAX_LEDS);
        PyErr_SetString(PyExc_ValueError, text);
        goto fail_seq;
    }
    if (!(period > 0 && pwm_hz > 0)) {
        PyErr_SetString(PyExc_ValueError, "period 與 pwm_hz 必須為正數");
        goto fail_seq;
    }

    // Convert the elements while the interpreter lock is held. Conversion may run Python code
    // (__index__), so it happens before start_stop_lock is taken; the first failure is kept and
    // raised at its place in the opening order below. The elements come from the snapshots,
    // which that code cannot change; the path objects are kept alive so that their UTF-8 text
    // stays valid while the lock is released.
    PyObject* path_obj[MAX_LEDS] = {NULL};
    const char* path_text[MAX_LEDS] = {NULL};
    int32_t max_value[MAX_LEDS] = {0};
    Py_ssize_t converted = 0;
    PyObject* conversion_error = NULL;
    for (; converted < n; converted++) {
        PyObject* item = PySequence_Fast_GET_ITEM(paths, converted);
        Py_ssize_t len = 0;
        const char* text = PyUnicode_AsUTF8AndSize(item, &len);
        if (text == NULL) break;
        if ((size_t)len != strlen(text)) {
            PyErr_SetString(PyExc_ValueError, "embedded null byte");
            break;
        }
        int overflow = 0;
        long v = PyLong_AsLongAndOverflow(PySequence_Fast_GET_ITEM(maxes, converted), &overflow);
        if (v == -1 && PyErr_Occurred()) break;
        if (overflow != 0 || v < INT32_MIN || v > INT32_MAX) {
            PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to C int");
            break;
        }
        Py_INCREF(item);
        path_obj[converted] = item;
        path_text[converted] = text;
        max_value[converted] = (int32_t)v;
    }
    if (converted < n) conversion_error = PyErr_GetRaisedException();
    Py_DECREF(paths);
    Py_DECREF(maxes);

    enum start_outcome outcome = START_OK;
    int failed_errno = 0;
    Py_ssize_t failed_index = 0;
    Py_BEGIN_ALLOW_THREADS;
    pthread_mutex_lock(&start_stop_lock);
    stop_locked();
    for (int i = 0; i < MAX_LEDS; i++) {
        g.fd[i] = -1;
        g.last[i] = -1;
    }
    g.analog = 1;
    for (Py_ssize_t i = 0; i < n; i++) {
        if (i == converted) {
            outcome = START_CONVERSION_FAILED;
            close_opened((int)i);
            break;
        }
        int fd = open(path_text[i], O_WRONLY | O_CLOEXEC);
        if (fd < 0) {
            outcome = START_OPEN_FAILED;
            failed_errno = errno;
            failed_index = i;
            close_opened((int)i);
            break;
        }
        g.fd[i] = fd;
        g.max[i] = max_value[i] > 0 ? max_value[i] : 1;
        if (g.max[i] <= 1) g.analog = 0;
    }
    if (outcome == START_OK) {
        g.count = (int32_t)n;
        g.period = period;
        g.pwm_period = 1.0 / pwm_hz;
        atomic_store_explicit(&g.stop_requested, 0, memory_order_release);
        if (pthread_create(&g.thread, NULL, pwm_loop, NULL) != 0) {
            outcome = START_THREAD_FAILED;
            close_opened((int)n);
        } else {
            atomic_store(&g.running, 1);
        }
    }
    pthread_mutex_unlock(&start_stop_lock);
    Py_END_ALLOW_THREADS;

    PyObject* result = NULL;
    switch (outcome) {
        case START_OK:
            result = Py_NewRef(Py_None);
            break;
        case START_CONVERSION_FAILED:
            PyErr_SetRaisedException(conversion_error);
            conversion_error = NULL;
            break;
        case START_OPEN_FAILED:
            errno = failed_errno;
            PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path_obj[failed_index]);
            break;
        case START_THREAD_FAILED:
            PyErr_SetString(PyExc_RuntimeError, "無法建立 PWM 執行緒");
            break;
    }
    Py_XDECREF(conversion_error);
    for (Py_ssize_t i = 0; i < converted; i++)
        Py_DECREF(path_obj[i]);
    return result;

fail_seq:
    Py_DECREF(paths);
    Py_DECREF(maxes);
    return NULL;
}

static PyObject* py_stop(PyObject* self, PyObject* unused) {
    (void)self;
    (void)unused;
    Py_BEGIN_ALLOW_THREADS;
    pthread_mutex_lock(&start_stop_lock);
    stop_locked();
    pthread_mutex_unlock(&start_stop_lock);
    Py_END_ALLOW_THREADS;
    Py_RETURN_NONE;
}

static PyObject* py_is_running(PyObject* self, PyObject* unused) {
    (void)self;
    (void)unused;
    return PyBool_FromLong(atomic_load(&g.running));
}

static PyMethodDef methods[] = {
    {"start", py_start, METH_VARARGS,
     "start(paths, max_values, period, pwm_hz)\n\n"
     "啟動呼吸燈。paths 是各 LED 的 brightness sysfs 路徑，max_values 是對應的\n"
     "max_brightness。period 為呼吸週期（秒），pwm_hz 為二值 LED 的 PWM 頻率。\n"
     "重複呼叫會先停掉前一組。"},
    {"stop", py_stop, METH_NOARGS, "stop()\n\n停止呼吸燈並等執行緒結束。沒在跑時為 no-op。"},
    {"is_running", py_is_running, METH_NOARGS, "is_running() -> bool"},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef def = {
    PyModuleDef_HEAD_INIT,
    .m_name = "app.services._glowdrive",
    .m_doc = "二值 GPIO LED 的軟體 PWM，跑在不需要 GIL 的原生執行緒上。",
    .m_size = -1,
    .m_methods = methods,
};

PyMODINIT_FUNC PyInit__glowdrive(void) {
    pthread_once(&wake_once, init_wake);
    PyObject* m = PyModule_Create2(&def, 1013);
    if (m == NULL) return NULL;
    if (PyModule_AddStringConstant(m, "source_sha", "f46fc14cb73926ac") < 0) {
        Py_DECREF(m);
        return NULL;
    }
    // The state record lives for the whole process; only reset it while nothing runs.
    if (!atomic_load(&g.running)) {
        for (int i = 0; i < MAX_LEDS; i++) {
            g.fd[i] = -1;
            g.last[i] = -1;
        }
        g.count = 0;
    }
    return m;
}
